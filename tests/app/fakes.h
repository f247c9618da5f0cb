// Test doubles for the window's player, recorder and dialogs. All three write one shared call
// log, so a test sees every call a handler makes, in its order, and the texts it passes.
#pragma once

#include <QString>
#include <QWidget>
#include <charconv>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/dialogs.h"
#include "media/accompaniment_player.h"
#include "media/take_view.h"
#include "media/voice_recorder.h"

using CallLog = std::vector<std::string>;

// One entry a line, for failure messages.
inline std::string joined(const CallLog& log) {
  std::string text;
  for (const std::string& entry : log) text += "  " + entry + "\n";
  return text;
}

// The shortest text that reads back as the same double.
inline std::string describe(double value) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

inline std::string describe(bool value) { return value ? "true" : "false"; }

// A player that remembers what it was told. Its position is what the test or the window last
// set; stop returns it to 0, as the real one does.
class FakePlayer final : public media::AccompanimentPlayer,
                         public media::PlayerControls,
                         public media::PlayerSettings {
 public:
  explicit FakePlayer(CallLog& log) : log_(log), widget_(std::make_unique<QWidget>()) {}

  // What the singer's drag of the slider would do, without a log entry.
  void dragTo(double seconds) { position_ = seconds; }
  double position() const { return position_; }
  bool playing() const { return playing_; }

  void setURL(std::string_view url) override {
    url_ = url;
    log_.push_back("player.URL = " + url_);
  }
  std::string URL() const override { return url_; }
  media::PlayerControls& controls() override { return *this; }
  media::PlayerSettings& settings() override { return *this; }
  bool enabled() const override { return enabled_; }
  void setEnabled(bool enabled) override {
    enabled_ = enabled;
    log_.push_back("player.enabled = " + describe(enabled));
  }
  QWidget* widget() override { return widget_.get(); }
  void setTakeView(const media::TakeView* view) override { takeView_ = view; }
  const media::TakeView* takeView() const { return takeView_; }

  void play() override {
    playing_ = true;
    log_.push_back("player.play");
  }
  void pause() override {
    playing_ = false;
    log_.push_back("player.pause");
  }
  void stop() override {
    playing_ = false;
    position_ = 0.0;
    log_.push_back("player.stop");
  }
  double currentPosition() const override {
    log_.push_back("player.currentPosition?");
    return position_;
  }
  void setCurrentPosition(double seconds) override {
    position_ = seconds;
    log_.push_back("player.currentPosition = " + describe(seconds));
  }

  bool autoStart() const override { return autoStart_; }
  void setAutoStart(bool autoStart) override {
    autoStart_ = autoStart;
    log_.push_back("player.autoStart = " + describe(autoStart));
  }
  int volume() const override { return volume_; }
  void setVolume(int volume) override {
    volume_ = volume;
    log_.push_back("player.volume = " + std::to_string(volume));
  }

 private:
  CallLog& log_;
  std::unique_ptr<QWidget> widget_;
  const media::TakeView* takeView_ = nullptr;
  std::string url_;
  double position_ = 0.0;
  bool playing_ = false;
  bool enabled_ = false;
  bool autoStart_ = true;
  int volume_ = 50;
};

// A recorder that remembers what it was told. Its position is set by the test. A take is open
// from "Open" to "close". "save" with nothing open, or with emptyTake set, finds nothing to
// save; else it fails for names listed in failingNames (with the reason given there) and
// succeeds otherwise. A name without a "/" lies in kMusicFolder.
class FakeRecorder final : public media::VoiceRecorder, private media::TakeView {
 public:
  static constexpr const char* kMusicFolder = "/home/歌手/Music/";

  explicit FakeRecorder(CallLog& log) : log_(log) {}

  void setPosition(double milliseconds) { position_ = milliseconds; }
  void setUnsavedAudio(bool unsaved) { unsaved_ = unsaved; }
  // The names under which "save" fails, each with its reason.
  std::map<std::string, std::string> failingNames;
  // The names under which a take was written, in order.
  std::vector<std::string> saved;
  // Whole paths of files that exist and that the take now open did not write; a file saved by
  // one take joins them when the next one opens.
  std::set<std::string> otherFiles;
  // The take holds no frame.
  bool emptyTake = false;

  void setCommand(std::string_view word) override {
    command_ = word;
    log_.push_back("recorder.Command = " + command_);
    if (command_ == "Open" || command_ == "close") {
      otherFiles.insert(takeFiles_.begin(), takeFiles_.end());
      takeFiles_.clear();
      open_ = command_ == "Open";
    }
    if (command_ == "save") save();
  }
  std::string Command() const override {
    log_.push_back("recorder.Command?");
    return command_;
  }
  void setFrom(std::int32_t milliseconds) override {
    log_.push_back("recorder.From = " + std::to_string(milliseconds));
  }
  double Position() const override {
    log_.push_back("recorder.Position?");
    return position_;
  }
  void setDeviceType(std::string_view type) override {
    deviceType_ = type;
    log_.push_back("recorder.DeviceType = " + deviceType_);
  }
  std::string DeviceType() const override { return deviceType_; }
  void setFileName(std::string_view name) override {
    fileName_ = name;
    log_.push_back("recorder.FileName = " + fileName_);
  }
  std::string FileName() const override { return fileName_; }
  void setNotify(bool notify) override {
    notify_ = notify;
    log_.push_back("recorder.Notify = " + describe(notify));
  }
  bool Notify() const override { return notify_; }
  void setWait(bool wait) override {
    wait_ = wait;
    log_.push_back("recorder.Wait = " + describe(wait));
  }
  bool Wait() const override { return wait_; }
  void setShareable(bool shareable) override {
    shareable_ = shareable;
    log_.push_back("recorder.Shareable = " + describe(shareable));
  }
  bool Shareable() const override { return shareable_; }
  std::string saveError() const override { return saveError_; }
  std::string savePath() const override {
    if (fileName_.empty() || fileName_.ends_with('/')) return "";
    return fileName_.starts_with('/') ? fileName_ : kMusicFolder + fileName_;
  }
  bool saveReplacesOtherFile() const override { return open_ && otherFiles.contains(savePath()); }
  bool hasUnsavedAudio() const override { return unsaved_; }
  // Takes left unsaved by earlier runs: the test lists them; reopening one opens it under its
  // file name, as unsaved audio.
  std::vector<media::UnsavedTake> left;
  std::vector<media::UnsavedTake> unsavedTakes() override {
    log_.push_back("recorder.unsavedTakes?");
    return left;
  }
  std::uint64_t unsavedTakesBytes() const override { return leftBytes; }
  std::uint64_t leftBytes = 0;
  bool reopenUnsavedTake(const std::string& id) override {
    log_.push_back("recorder.reopenUnsavedTake " + id);
    for (const media::UnsavedTake& take : left) {
      if (take.id != id) continue;
      fileName_ = take.fileName;
      open_ = true;
      unsaved_ = true;
      return true;
    }
    return false;
  }
  void deleteUnsavedTake(const std::string& id) override {
    log_.push_back("recorder.deleteUnsavedTake " + id);
  }
  void letTakeGo() override { log_.push_back("recorder.letTakeGo"); }
  bool saveFoundNothing() const override { return foundNothing_; }
  const media::TakeView* takeView() const override { return this; }

 private:
  bool takeOpen() const override { return open_; }
  bool takeRecording() const override { return false; }
  std::span<const float> takePeaks() const override { return {}; }
  std::uint64_t takePeaksRevision() const override { return 0; }
  media::InputLevel inputLevel() const override { return {}; }
  int clipCount() const override { return 0; }
  std::shared_ptr<const media::TakeFrames> takeFrames() const override { return nullptr; }

  void save() {
    saveError_.clear();
    foundNothing_ = !open_ || emptyTake;
    if (foundNothing_) return;
    const auto failure = failingNames.find(fileName_);
    if (failure != failingNames.end()) {
      saveError_ = failure->second;
      return;
    }
    unsaved_ = false;
    saved.push_back(fileName_);
    otherFiles.erase(savePath());
    takeFiles_.insert(savePath());
  }

  CallLog& log_;
  std::string command_;
  std::string deviceType_;
  std::string fileName_;
  std::string saveError_;
  std::set<std::string> takeFiles_;
  bool open_ = false;
  double position_ = 0.0;
  bool notify_ = true;
  bool wait_ = false;
  bool shareable_ = true;
  bool unsaved_ = false;
  bool foundNothing_ = false;
};

// Dialogs answered by the test: input boxes take the queued answers in order (an empty queue
// answers as Cancel does), questions the queued yes/no answers (empty: No).
class FakeDialogs final : public Dialogs {
 public:
  explicit FakeDialogs(CallLog& log) : log_(log) {}

  std::deque<QString> inputAnswers;
  std::deque<bool> questionAnswers;

  void message(const QString& text) override { log_.push_back("message: " + text.toStdString()); }
  QString input(const QString& prompt, const QString& defaultText) override {
    log_.push_back("input: " + prompt.toStdString() + " | " + defaultText.toStdString());
    if (inputAnswers.empty()) return QString();
    QString answer = inputAnswers.front();
    inputAnswers.pop_front();
    return answer;
  }
  bool question(const QString& text) override {
    log_.push_back("question: " + text.toStdString());
    if (questionAnswers.empty()) return false;
    const bool answer = questionAnswers.front();
    questionAnswers.pop_front();
    return answer;
  }

 private:
  CallLog& log_;
};
