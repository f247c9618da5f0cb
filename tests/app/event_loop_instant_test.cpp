// The held instant in a real Qt event loop: one instant for everything a turn does, however long
// it takes, and a fresh one for the next turn, after a wait or without one, and in a nested loop
// such as a modal box runs.
#include "app/event_loop_instant.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <thread>

namespace {

using audio::ClockTime;
using namespace std::chrono_literals;

// A clock that follows real time, in frames.
class WallClockDevice final : public audio::Device {
 public:
  void setRenderer(audio::PlaybackRenderer*) override {}
  void setCaptureListener(audio::CaptureListener*) override {}
  ClockTime now() const noexcept override {
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    return std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count() * audio::kRate /
           1000000;
  }
  audio::Frames outputDelay() const noexcept override { return 0; }
  void discardQueuedPlayback() override {}

 private:
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// 50 ms of real time, in frames, less a margin for a coarse sleep.
constexpr ClockTime kAtLeastFortyMilliseconds = 40 * audio::kFramesPerMillisecond;

class EventLoopInstantTest : public ::testing::Test {
 protected:
  WallClockDevice clock_;
  UiInstantDevice device_{clock_};
  EventLoopInstant instant_{device_};
};

TEST_F(EventLoopInstantTest, AHandlerReadsOneInstantHoweverLongItTakesAndTheNextTurnALaterOne) {
  ClockTime first = -1, second = -1, nextTurn = -1;
  QEventLoop loop;
  QTimer::singleShot(0, [&] {
    first = device_.now();
    std::this_thread::sleep_for(50ms);  // a machine with every core busy
    second = device_.now();
    QTimer::singleShot(5, [&] {
      nextTurn = device_.now();
      loop.quit();
    });
  });
  loop.exec();
  EXPECT_EQ(second, first);
  EXPECT_GE(nextTurn - first, kAtLeastFortyMilliseconds);
}

TEST_F(EventLoopInstantTest, ALoopThatNeverWaitsStillSeesTimePassBetweenTurns) {
  const ClockTime before = device_.now();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(device_.now(), before);
  QCoreApplication::processEvents();  // a turn that does not wait
  EXPECT_GE(device_.now() - before, kAtLeastFortyMilliseconds);
}

TEST_F(EventLoopInstantTest, WhatAHandlerDoesAfterAModalLoopHappensAtALaterInstant) {
  ClockTime beforeBox = -1, afterBox = -1;
  QEventLoop loop;
  QTimer::singleShot(0, [&] {
    beforeBox = device_.now();
    QEventLoop box;  // as a modal box runs its own loop until answered
    QTimer::singleShot(50, &box, &QEventLoop::quit);
    box.exec();
    afterBox = device_.now();
    loop.quit();
  });
  loop.exec();
  EXPECT_GE(afterBox - beforeBox, kAtLeastFortyMilliseconds);
}

}  // namespace
