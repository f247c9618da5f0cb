// The program's memory through a long take: the real window, player and recorder (the take kept
// in STATE, as the program keeps it) on the simulated device, run far faster than real time. The
// accompaniment is opened and decoded, then the start button plays it and records a take of
// MINUTES over it (the microphone hears a voice of its own). It prints RssAnon, RssFile and VmRSS
// (MiB) once decoded and every 15 minutes of take, then the most RssAnon held at any point, the
// take's length and the capture blocks dropped (none: the device waits for the recorder).
//
//   long_take_memory ACCOMPANIMENT MINUTES STATE
#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "bench/process_status.h"
#include "app/dialogs.h"
#include "app/main_window.h"
#include "audio/simulated_device.h"
#include "media/player/media_player.h"
#include "media/recorder/wave_recorder.h"
#include "media/take_notes.h"

namespace {

using audio::Frames;

using bench::statusMiB;

void print(const char* when, double minutes) {
  std::printf("%-9s %6.1f min  RssAnon %7.1f  RssFile %7.1f  VmRSS %7.1f  MiB\n", when, minutes,
              statusMiB("RssAnon"), statusMiB("RssFile"), statusMiB("VmRSS"));
  std::fflush(stdout);
}

// The accompaniment's address, the take's name, and Yes to every question.
class AnsweringDialogs final : public Dialogs {
 public:
  AnsweringDialogs(QString accompaniment, QString take)
      : accompaniment_(std::move(accompaniment)), take_(std::move(take)) {}
  void message(const QString&) override {}
  QString input(const QString& prompt, const QString&) override {
    return prompt.contains(QStringLiteral("背景音乐")) ? accompaniment_ : take_;
  }
  bool question(const QString&) override { return true; }

 private:
  QString accompaniment_;
  QString take_;
};

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s ACCOMPANIMENT MINUTES STATE\n", argv[0]);
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  const double minutes = std::stod(argv[2]);
  const std::string state = argv[3];
  AnsweringDialogs dialogs(QString::fromUtf8(argv[1]),
                           QString::fromStdString(state + "/never-saved.wav"));

  // Blocks of PipeWire's default quantum; everything heard is not kept (hours of it would be
  // gigabytes of the device's own), and the microphone hears a voice: a tone that glides.
  audio::SimulatedDevice device({.blockFrames = 1024,
                                 .outputDelay = 37 * audio::kFramesPerMillisecond + 7,
                                 .inputDelay = 3 * 1024,
                                 .microphone =
                                     [](double t) {
                                       const double s = t / audio::kRate;
                                       return static_cast<float>(
                                           0.3 * std::sin(2 * M_PI * (220 + 20 * std::sin(s)) * s));
                                     },
                                 .keepHeard = false});
  media::TakeNotes notes;
  auto player = std::make_unique<media::MediaPlayer>(device);
  player->setTakeNotes(&notes);
  media::MediaPlayer& playerView = *player;
  auto recorder = std::make_unique<media::WaveRecorder>(
      device, media::FileIo::system(), media::TakeKeeping{.folder = state, .notes = &notes});
  media::WaveRecorder& recorderView = *recorder;
  auto window = std::make_unique<Form1>(std::move(player), std::move(recorder), dialogs);
  const auto click = [&](const char* name) {
    window->findChild<QPushButton*>(QString::fromLatin1(name))->click();
  };

  print("start", 0.0);
  click("Command3");
  while (!(playerView.audio() && playerView.audio()->finished())) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  if (!playerView.audio()->error().empty()) {
    std::fprintf(stderr, "the accompaniment: %s\n", playerView.audio()->error().c_str());
    return 1;
  }
  print("decoded", static_cast<double>(playerView.audio()->available()) / audio::kRate / 60.0);

  click("Command1");
  if (!recorderView.isRecording()) {
    std::fprintf(stderr, "the take did not start\n");
    return 1;
  }
  const auto total = static_cast<Frames>(minutes * 60 * audio::kRate);
  // About a second of take at a time, in whole blocks as the device runs.
  const Frames step = audio::kRate / device.config().blockFrames * device.config().blockFrames;
  Frames nextShown = 15 * 60 * audio::kRate;
  double peakAnon = 0.0;
  QElapsedTimer clock;
  clock.start();
  for (Frames done = 0; done < total; done += step) {
    device.advance(step);
    // The capture ring holds seconds: the recorder places each second before the next comes.
    recorderView.waitUntilPlaced();
    QCoreApplication::processEvents();
    peakAnon = std::max(peakAnon, statusMiB("RssAnon"));
    if (done + step >= nextShown) {
      print("recorded", static_cast<double>(done + step) / audio::kRate / 60.0);
      nextShown += 15 * 60 * audio::kRate;
    }
  }
  click("Command2");
  recorderView.waitUntilPlaced();
  print("stopped", minutes);
  std::printf(
      "peak RssAnon %.1f MiB (goal under 120 MiB) over a %.1f-minute take, %.0fx real time\n",
      std::max(peakAnon, statusMiB("RssAnon")), recorderView.Position() / 60000.0,
      minutes * 60 * 1000 / static_cast<double>(std::max<qint64>(1, clock.elapsed())));
  std::printf("capture blocks dropped: %llu\n",
              static_cast<unsigned long long>(recorderView.droppedBlocks()));
  std::fflush(stdout);
  // Ends as a killed program would, the take left in STATE (the script removes it): the program
  // would ask at closing, which a benchmark has no one to answer.
  std::_Exit(0);
}
