// The program's one window, Form1: the embedded accompaniment player, the invisible voice
// recorder, the buttons that drive both, the retake frame and the status label. All behaviour
// lives in the click handlers below; each runs a fixed sequence of calls on the two components
// and returns. Every member is for the UI thread.
#pragma once

#include <QWidget>
#include <memory>

#include "app/dialogs.h"
#include "media/accompaniment_player.h"
#include "media/voice_recorder.h"

class QCloseEvent;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

class Form1 : public QWidget {
  Q_OBJECT

 public:
  // Takes ownership of both components; the player's widget becomes the control `play`. The
  // dialogs must outlive the window. Runs the load step before returning.
  Form1(std::unique_ptr<media::AccompanimentPlayer> player,
        std::unique_ptr<media::VoiceRecorder> recorder, Dialogs& dialogs);
  ~Form1() override;

  // A line retake is in progress (from a begin to the following end).
  bool correcting() const { return correcting_; }
  // The player's position, in seconds, when the current or last retake began.
  double savedPosition() const { return savedPosition_; }

  // Offers back, one question each and newest first, the takes that earlier runs left unsaved
  // (the program crashed or was killed, or the power went): Yes saves it as the save button
  // does, under the name typed at its start; No asks once more, then deletes it. Run once, as
  // the window first shows.
  void offerUnsavedTakes();

 public slots:
  // Choose the accompaniment.
  void on_Command3_clicked();
  // Start a take: playback and recording together (after asking, when the open take holds
  // unsaved audio).
  void on_Command1_clicked();
  // Stop both.
  void on_Command2_clicked();
  // Pause both, or resume both; the button's caption says which.
  void on_Command6_clicked();
  // Save the take (after asking, when it would replace a file that the take did not write).
  void on_Command8_clicked();
  // Begin a line retake.
  void on_Command5_clicked();
  // Re-sing the line from where the accompaniment was dragged to.
  void on_Command7_clicked();
  // End the retake: back, paused, to the furthest point sung.
  void on_Command4_clicked();

 protected:
  // Asks before a take that was never saved is thrown away with the window.
  void closeEvent(QCloseEvent* event) override;

 private:
  // Offers another file name for the take after a save did not happen; false on Cancel.
  bool askForAnotherFileName();
  // Saves the open take, asking before it replaces a file the take did not write and offering
  // another name after a failure. True once it is saved; `saveGiven` says whether "save" was
  // sent at all.
  bool saveAskingFirst(bool& saveGiven);
  void buildControls();
  void connectHandlers();
  void load();

  std::unique_ptr<media::AccompanimentPlayer> player_;
  std::unique_ptr<media::VoiceRecorder> recorder_;
  Dialogs& dialogs_;

  // Children of the window, deleted with it.
  QWidget* play_ = nullptr;
  QWidget* rec_ = nullptr;
  QPushButton* command1_ = nullptr;
  QPushButton* command2_ = nullptr;
  QPushButton* command3_ = nullptr;
  QPushButton* command4_ = nullptr;
  QPushButton* command5_ = nullptr;
  QPushButton* command6_ = nullptr;
  QPushButton* command7_ = nullptr;
  QPushButton* command8_ = nullptr;
  QGroupBox* frame1_ = nullptr;
  QGroupBox* hui_ = nullptr;
  QLabel* zhuang_ = nullptr;
  QLineEdit* text1_ = nullptr;

  bool correcting_ = false;
  double savedPosition_ = 0.0;
};
