// What the program costs while it waits: the window open on the real sound server, an
// accompaniment loaded, nothing playing and no take open. The program may wake no more than the
// face's look once a second, the server may use no more than a thousandth of a core, and no
// capture stream may exist (the microphone is not held). Shared by the quick run and the
// minute-long stress run.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QEventLoop>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "tests/app/window_on_real_server.h"
#include "tests/support/wav_file.h"

namespace idle_cost {

using test_support::writeWav;

// Processor time this process has used, user and system, in seconds.
inline double ownCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Times this process's threads went to sleep and were woken since it started (every thread's
// voluntary context switches).
inline long ownWakeUps() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw;
}

// Processor time of the test server's daemons (the harness keeps their process ids beside its
// control script), in seconds; negative when they cannot be found.
inline double serverCpuSeconds() {
  const char* control = std::getenv("BELMIRRA_TEST_SERVER_CONTROL");
  if (control == nullptr) return -1;
  const std::filesystem::path pids = std::filesystem::path(control).parent_path() / "pids";
  std::error_code error;
  double total = 0;
  bool any = false;
  for (const auto& entry : std::filesystem::directory_iterator(pids, error)) {
    std::ifstream pidFile(entry.path());
    long pid = 0;
    if (!(pidFile >> pid)) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // Fields after the command's closing parenthesis: utime and stime are the 12th and 13th.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 13 && fields >> field; ++i) {
      if (i >= 12) ticks += std::stod(field);
    }
    total += ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
    any = true;
  }
  return any ? total : -1;
}

// The capture streams the server knows of, as pactl lists them (every harness server speaks the
// PulseAudio protocol, PipeWire's own streams included).
inline std::string captureStreams() {
  std::string listing;
  if (FILE* pipe = popen("pactl list short source-outputs 2>&1", "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) listing += buffer;
    pclose(pipe);
  }
  return listing;
}

// The face's look at rest, once a second, with room for the odd wake-up of the toolkit's own.
constexpr double kMostWakeUpsASecond = 1.5;

inline void measure(std::chrono::seconds duration) {
  WindowOnRealServer window;
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  const std::string accompaniment = folder.filePath("quiet.wav").toStdString();
  ASSERT_TRUE(writeWav(accompaniment, std::vector<std::int16_t>(2 * 3 * audio::kRate, 0), 2));

  ASSERT_TRUE(window.show());
  media::MediaPlayer& playerRef = window.player();
  playerRef.setURL(accompaniment);
  ASSERT_TRUE(QTest::qWaitFor([&] { return playerRef.audio()->finished(); }, 10000));
  // Whatever ran to load it settles first.
  QTest::qWait(
      static_cast<int>(std::chrono::milliseconds(audio::SoundServerDevice::kLinger).count()));

  const double ownBefore = ownCpuSeconds();
  const long wakeUpsBefore = ownWakeUps();
  const double serverBefore = serverCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  // The program's own event loop, as it waits for a click (QTest::qWait would poll).
  QEventLoop loop;
  QTimer::singleShot(duration, &loop, &QEventLoop::quit);
  loop.exec();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double ownShare = (ownCpuSeconds() - ownBefore) / seconds;
  const double wakeUps = static_cast<double>(ownWakeUps() - wakeUpsBefore) / seconds;
  const double serverShare = (serverCpuSeconds() - serverBefore) / seconds;
  const std::string streams = captureStreams();
  const char* server = std::getenv("BELMIRRA_TEST_SERVER");
  std::printf(
      "idle on %s over %.0f s: program %.3f %% of a core, woken %.1f times a second; server "
      "%.3f %%\n",
      server != nullptr ? server : "the default server", seconds, 100 * ownShare, wakeUps,
      100 * serverShare);
  EXPECT_FALSE(window.sound.running()) << "a stream runs while nothing plays and no take is open";
  EXPECT_EQ(streams, "") << "capture streams on the server";
  // What the program does while it waits is counted in wake-ups, which the machine's other work
  // does not change, rather than in processor time, which it does: the face looks once a second
  // at rest, and nothing else may wake.
  EXPECT_LE(wakeUps, kMostWakeUpsASecond);
  if (serverBefore >= 0) {
    EXPECT_LT(serverShare, 0.001);
  }
}

}  // namespace idle_cost
