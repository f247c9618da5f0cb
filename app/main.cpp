// Belmirra: records a sung take over an accompaniment. Builds the player and the recorder on
// the desktop's sound server and shows the window until it is closed. The window shows at once:
// the server is reached only when something is to be played or recorded, and what the device
// has to say about it (connecting, no server yet, lost) is on the player's face.
#include <QApplication>
#include <QDirIterator>
#include <QIcon>
#include <QTimer>
#include <memory>

#include "app/event_loop_instant.h"
#include "app/main_window.h"
#include "app/qt_dialogs.h"
#include "app/termination_signals.h"
#include "app/ui_instant_device.h"
#include "audio/sound_server_device.h"
#include "media/player/media_player.h"
#include "media/recorder/wave_recorder.h"
#include "media/take_notes.h"

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  // The desktop matches the window to its menu entry, org.belmirra.Belmirra.desktop, by these:
  // the desktop file name is the Wayland app id, the application name the X11 window class
  // (the entry's StartupWMClass). No display name is set: Qt would add it to the caption.
  QApplication::setApplicationName(QStringLiteral("Belmirra"));
  QApplication::setDesktopFileName(QStringLiteral("org.belmirra.Belmirra"));
  // The sizes built into the program: the same pictures the icon theme holds once installed, and
  // there already when the program runs from its build folder.
  QIcon icon;
  for (QDirIterator size(QStringLiteral(":/icons"), QDir::Files, QDirIterator::Subdirectories);
       size.hasNext();)
    icon.addFile(size.next());
  QApplication::setWindowIcon(icon);
  QtDialogs dialogs;

  // Declared first, so it outlives the window and both components attached to it. The latency
  // corrections measured on the player's face are kept in the user's configuration folder.
  audio::SoundServerDevice sound("Belmirra", {audio::openPipeWireSession, audio::openPulseSession},
                                 audio::LatencyCorrections::defaultFile());
  // The components read the clock through this, so each click is handled at one instant.
  UiInstantDevice device(sound);
  EventLoopInstant eventLoopInstant(device);

  // The two components' shared word on the take: the address it is sung over, and whether it
  // is safe against a crash. Declared before the window, so it outlives both.
  media::TakeNotes notes;
  auto player = std::make_unique<media::MediaPlayer>(device);
  player->setTakeNotes(&notes);
  auto recorder = std::make_unique<media::WaveRecorder>(
      device, media::FileIo::system(),
      media::TakeKeeping{.folder = media::keptTakesFolder(), .notes = &notes});
  Form1 window(std::move(player), std::move(recorder), dialogs);
  dialogs.setParentWidget(&window);

  // The session ending (or the program told to end) closes the program without asking: the
  // take is on disk, up to what was last heard, and the next start offers it back. Every box
  // open then returns at once, answered as Cancel or No, and no new one waits.
  TerminationSignals termination;
  QObject::connect(&termination, &TerminationSignals::received, &application,
                   [] { QCoreApplication::exit(0); });

  window.show();
  // Once the window shows, the takes earlier runs left unsaved are offered back.
  QTimer::singleShot(0, &window, &Form1::offerUnsavedTakes);
  return application.exec();
}
