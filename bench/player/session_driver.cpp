// The program as a user runs it, for the comparisons with peer tools: the same device, window
// and components as main(), with an accompaniment loaded, then one of
//   idle SECONDS         the window open, nothing playing;
//   play-record SECONDS  the accompaniment playing and a take recording over it, as the start
//                        button does, then saved to TAKE;
//   launch               nothing: it quits once the window is shown;
//   first-sound SECONDS  the play button clicked twice, each time followed by SECONDS of
//                        playing and a click on stop: first while no stream is open (cold),
//                        then a second later, while the streams still linger (warm). For
//                        each click it prints "click cold|warm NS DELAY": the click's instant
//                        on the monotonic clock in nanoseconds, and the device's outputDelay
//                        in frames while it played.
// It prints "ready" when the accompaniment is decoded and the phase begins, "window_shown_ms N"
// (from the process's start), and at the end "memory RSS_KIB RSS_ANON_KIB" (VmRSS and RssAnon).
//
//   session_driver MODE SECONDS ACCOMPANIMENT TAKE
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "app/event_loop_instant.h"
#include "app/main_window.h"
#include "app/qt_dialogs.h"
#include "app/ui_instant_device.h"
#include "audio/sound_server_device.h"
#include "media/player/media_player.h"
#include "media/recorder/wave_recorder.h"

namespace {

long statusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

// Milliseconds since this process started, from its start time in /proc.
double sinceProcessStart() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::size_t at = text.rfind(')');
  long long startTicks = 0;
  for (int field = 2; field <= 22 && at != std::string::npos; ++field) {
    at = text.find(' ', at + 1);
    if (field == 21) startTicks = std::stoll(text.substr(at + 1));
  }
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  const double nowMs = now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
  return nowMs - startTicks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long long monotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

// Clicks play once `ready` holds (looked at every 10 ms), lets it play for `seconds`, prints
// the click's line, clicks stop and calls `then`.
void clickPlay(QPushButton& play, QPushButton& stop, const audio::SoundServerDevice& sound,
               const char* kind, std::function<bool()> ready, int seconds,
               std::function<void()> then) {
  auto* wait = new QTimer;
  QObject::connect(wait, &QTimer::timeout, [=, &play, &stop, &sound] {
    if (!ready()) return;
    wait->stop();
    wait->deleteLater();
    const long long clickedNs = monotonicNs();
    play.click();
    QTimer::singleShot(seconds * 1000, [=, &stop, &sound] {
      std::printf("click %s %lld %lld\n", kind, clickedNs,
                  static_cast<long long>(sound.outputDelay()));
      std::fflush(stdout);
      stop.click();
      then();
    });
  });
  wait->start(10);
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 5) {
    std::fprintf(stderr,
                 "usage: %s idle|play-record|launch|first-sound SECONDS ACCOMPANIMENT TAKE\n",
                 argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const int seconds = std::stoi(argv[2]);
  QApplication application(argc, argv);
  QtDialogs dialogs;
  audio::SoundServerDevice sound("Belmirra");
  UiInstantDevice device(sound);
  EventLoopInstant eventLoopInstant(device);
  auto ownedPlayer = std::make_unique<media::MediaPlayer>(device);
  auto ownedRecorder = std::make_unique<media::WaveRecorder>(device);
  media::MediaPlayer& player = *ownedPlayer;
  media::VoiceRecorder& recorder = *ownedRecorder;
  Form1 window(std::move(ownedPlayer), std::move(ownedRecorder), dialogs);
  dialogs.setParentWidget(&window);
  window.show();
  QApplication::processEvents();
  std::printf("window_shown_ms %.1f\n", sinceProcessStart());
  std::fflush(stdout);
  if (mode == "launch") return 0;

  player.setURL(argv[3]);
  QTimer poll;
  bool started = false;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (started || player.audio() == nullptr || !player.audio()->finished()) return;
    started = true;
    poll.stop();
    if (mode == "first-sound") {
      std::printf("ready\n");
      std::fflush(stdout);
      // The face is live, as the window makes it while a passage is sung again.
      player.setEnabled(true);
      auto& play = *window.findChild<QPushButton*>("playButton");
      auto& stop = *window.findChild<QPushButton*>("stopButton");
      clickPlay(
          play, stop, sound, "cold", [&] { return !sound.running(); }, seconds,
          [&, seconds] {
            // Well inside the device's linger, so the streams are still open.
            QTimer::singleShot(1000, [&, seconds] {
              clickPlay(
                  play, stop, sound, "warm", [&] { return sound.running(); }, seconds,
                  [] {
                    std::printf("memory %ld %ld\n", statusKiB("VmRSS"), statusKiB("RssAnon"));
                    std::fflush(stdout);
                    QApplication::quit();
                  });
            });
          });
      return;
    }
    if (mode == "play-record") {
      // What the start button does.
      recorder.setNotify(false);
      recorder.setWait(true);
      recorder.setShareable(false);
      recorder.setDeviceType("WaveAudio");
      recorder.setFileName(argv[4]);
      recorder.setCommand("Open");
      player.controls().play();
      recorder.setCommand("Record");
    }
    std::printf("ready\n");
    std::fflush(stdout);
    QTimer::singleShot(seconds * 1000, [&] {
      std::printf("memory %ld %ld\n", statusKiB("VmRSS"), statusKiB("RssAnon"));
      std::fflush(stdout);
      if (mode == "play-record") {
        player.controls().stop();
        recorder.setCommand("Stop");
        // Saved, so the take's length can be held against the time it ran.
        recorder.setCommand("save");
        recorder.setCommand("close");
      }
      QApplication::quit();
    });
  });
  poll.start(10);
  return application.exec();
}
