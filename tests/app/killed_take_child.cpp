// The program as a singer uses it, on the simulated device running in real time, for tests that
// end it from outside (SIGKILL, SIGTERM) and then look at what it left. The real window, player
// and recorder, the take kept in $XDG_STATE_HOME; the microphone hears what is played, turned
// upside down from the start of a retake on, so the retake shows in the take. With "server", on
// the sound server of the environment instead, as main() builds it; the microphone is then
// whatever the server's default source hears.
//
//   killed_take_child ACCOMPANIMENT TAKE SCENARIO [server]
//
// SCENARIO: "record" (a take, until ended), "retake" (at 1.5 s back to 0.5 s and sung on from
// there), "save" (stopped and saved at 1 s, then idle), "offer" (the start's offer of unsaved
// takes, every question answered Yes, then the program ends). It says on stdout, a line each:
// "recording", "at MS" (the recorder's position, every 10 ms or so), "retake FROM" (the take
// frame re-sung from), "saving", "saved", "asked TEXT". On a server it says "no server WHY" and
// ends if it reaches none, else "server STATUS" (what the device says of it), and "alignment
// unsure" when the device says so.
#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "app/event_loop_instant.h"
#include "app/main_window.h"
#include "app/termination_signals.h"
#include "app/ui_instant_device.h"
#include "audio/simulated_device.h"
#include "audio/sound_server_device.h"
#include "media/player/media_player.h"
#include "media/recorder/wave_recorder.h"
#include "media/recorder_position.h"

namespace {

using audio::Frames;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

class ScriptedDialogs final : public Dialogs {
 public:
  ScriptedDialogs(QString accompaniment, QString take)
      : accompaniment_(std::move(accompaniment)), take_(std::move(take)) {}
  void message(const QString&) override {}
  QString input(const QString& prompt, const QString&) override {
    return prompt.contains(QStringLiteral("背景音乐")) ? accompaniment_ : take_;
  }
  bool question(const QString& text) override {
    say("asked " + text.toStdString());
    return true;
  }

 private:
  QString accompaniment_;
  QString take_;
};

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 4 && !(argc == 5 && std::string(argv[4]) == "server")) return 2;
  const bool onServer = argc == 5;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  const std::string scenario = argv[3];
  ScriptedDialogs dialogs(QString::fromUtf8(argv[1]), QString::fromUtf8(argv[2]));

  std::atomic<double> flipAt{std::numeric_limits<double>::infinity()};
  audio::SimulatedDevice* heard = nullptr;
  audio::SimulatedDevice device({.blockFrames = 41,
                                 .outputDelay = 37 * audio::kFramesPerMillisecond + 7,
                                 .inputDelay = 3 * 41,
                                 .microphone = [&](double t) {
                                   const float v = heard->heardChannel(t, 0);
                                   return t >= flipAt.load() ? -v : v;
                                 }});
  heard = &device;
  // On a server, built as main() builds it.
  std::optional<audio::SoundServerDevice> sound;
  std::optional<UiInstantDevice> instant;
  std::optional<EventLoopInstant> eventLoopInstant;
  if (onServer) {
    sound.emplace("Belmirra tests");
    instant.emplace(*sound);
    eventLoopInstant.emplace(*instant);
  }
  audio::Device& used = onServer ? static_cast<audio::Device&>(*instant) : device;
  media::TakeNotes notes;
  auto player = std::make_unique<media::MediaPlayer>(used);
  player->setTakeNotes(&notes);
  media::MediaPlayer* playerView = player.get();
  Form1 window(std::move(player),
               std::make_unique<media::WaveRecorder>(
                   used, media::FileIo::system(),
                   media::TakeKeeping{.folder = media::keptTakesFolder(), .notes = &notes}),
               dialogs);
  TerminationSignals termination;
  QObject::connect(&termination, &TerminationSignals::received, &application,
                   [] { QCoreApplication::exit(0); });
  if (scenario == "offer") {
    window.offerUnsavedTakes();
    return 0;
  }
  const auto click = [&](const char* name) {
    window.findChild<QPushButton*>(QString::fromLatin1(name))->click();
  };

  click("Command3");
  // Recording starts once the accompaniment is there, so the take is it from its first frame.
  QElapsedTimer wait;
  wait.start();
  while (!(playerView->audio() && playerView->audio()->finished()) && wait.elapsed() < 20000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  click("Command1");
  if (onServer) {
    if (!sound->waitUntilRunning(std::chrono::seconds(10))) {
      say("no server " + sound->status());
      return 3;
    }
    say("server " + sound->status());
    if (sound->notice() == audio::DeviceNotice::kAlignmentUnsure) say("alignment unsure");
  }
  say("recording");

  // The device runs in real time, a whole number of blocks at a time, on the UI thread as the
  // program's own clock would.
  QElapsedTimer clock;
  clock.start();
  Frames advanced = 0;
  bool retaken = false;
  bool saved = false;
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [&] {
    if (onServer) {
      // The server runs the clock.
      say("at " + std::to_string(playerView->positionFrames() / audio::kFramesPerMillisecond));
      return;
    }
    const Frames due = clock.nsecsElapsed() * audio::kRate / 1'000'000'000;
    if (due - advanced >= 41) {
      const Frames step = (due - advanced) / 41 * 41;
      device.advance(step);
      advanced += step;
    }
    const double seconds = static_cast<double>(advanced) / audio::kRate;
    if (scenario == "retake" && !retaken && seconds >= 1.5) {
      retaken = true;
      click("Command5");
      playerView->setCurrentPosition(0.5);
      flipAt = static_cast<double>(device.now() + device.outputDelay());
      click("Command7");
      say("retake " +
          std::to_string(media::toRecorderPosition(0.5) * audio::kFramesPerMillisecond));
    }
    if (scenario == "save" && !saved && seconds >= 1.0) {
      saved = true;
      click("Command2");
      say("saving");
      click("Command8");
      say("saved");
    }
    // Played and recorded together from the same point, the player's position is the take's.
    say("at " + std::to_string(playerView->positionFrames() / audio::kFramesPerMillisecond));
  });
  tick.start(10);
  return application.exec();
}
