// The PulseAudio session's clock estimate, driven without a server: from timing replies recorded
// on the private test servers, and from replies of a server built in the test.
#include "audio/pulse_clock_estimate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "tests/audio/recorded_timing_replies.h"

namespace audio {
namespace {

TimingReply replyOf(const recorded::Reply& row) {
  return {.askedNs = row.askedNs,
          .repliedNs = row.repliedNs,
          .serverNs = row.serverNs,
          .index = row.index,
          .sinkUsec = row.sinkUsec,
          .sourceUsec = row.sourceUsec};
}

Frames framesOf(std::uint64_t usec) { return static_cast<Frames>(usec * kRate / 1'000'000); }

// The record-stream frame a capture reply says was reaching the input.
Frames reachingOf(const recorded::Reply& row) {
  return row.index + framesOf(row.sourceUsec) - framesOf(row.sinkUsec);
}

bool quick(const recorded::Reply& row) {
  return row.repliedNs - row.askedNs <= PulseClockEstimate::kMaxRoundTripNs;
}

// A PulseAudio monitor's readings only ever lag; in the recorded session they lag by up to 470
// frames for over a second. The stamps must follow the readings that do not lag, from the first
// one on: a take places its first blocks where their stamps say and then follows on, so a line
// that settles late by what the readings lag puts every click of the take that much late.
TEST(RecordedTimingReplies, ABusyMonitorsLateReadingsLeaveTheCaptureStampsInPlace) {
  PulseClockEstimate estimate({.origin = recorded::kBusyMonitorOrigin, .captureIsMonitor = true});
  bool moved = false;
  Frames lastIndex = -1;
  Frames worst = 0;
  int stamped = 0;
  for (const recorded::Reply& row : recorded::kBusyMonitor) {
    if (row.stream == 'P') {
      // The line starts from readings of a stream that runs: none before its index has moved.
      moved = moved || (quick(row) && lastIndex >= 0 && row.index > lastIndex);
      if (quick(row)) lastIndex = row.index;
      estimate.playbackReplied(replyOf(row));
      if (!moved) {
        EXPECT_FALSE(estimate.running()) << "at " << row.askedNs;
      }
      continue;
    }
    estimate.captureReplied(replyOf(row));
    if (!estimate.captureSettled() || !quick(row)) continue;
    const Frames reaching = reachingOf(row);
    const double expected = static_cast<double>(reaching) - recorded::kBusyMonitorLead;
    worst = std::max(worst, static_cast<Frames>(std::abs(
                                static_cast<double>(estimate.inputTime(reaching)) - expected)));
    ++stamped;
  }
  EXPECT_TRUE(estimate.settled());
  EXPECT_GT(stamped, 10);
  std::printf("busy monitor: %d capture readings stamped, worst stamp error %lld frames\n",
              stamped, static_cast<long long>(worst));
  // Within the millisecond the takes are held to. The line follows the median over its first
  // readings, where it may still lag a little; a line that followed the median throughout lags
  // by more than the millisecond on these replies.
  EXPECT_LE(worst, kFramesPerMillisecond);
}

// pipewire-pulse steps its indices a graph cycle at a time and reports no latency; the quantum
// is learnt from the steps before the line starts, and the line is placed by it.
TEST(RecordedTimingReplies, PipeWirePulsesQuantumIsLearntFromItsStepsBeforeTheLineStarts) {
  PulseClockEstimate estimate(
      {.origin = recorded::kPipeWirePulseOrigin, .onPipeWire = true, .captureIsMonitor = true});
  int steps = 0;
  Frames lastIndex = -1;
  for (const recorded::Reply& row : recorded::kPipeWirePulse) {
    if (row.stream == 'P') {
      if (quick(row)) {
        if (lastIndex >= 0 && row.index > lastIndex) ++steps;
        lastIndex = row.index;
      }
      estimate.playbackReplied(replyOf(row));
      if (steps < 3) {
        EXPECT_FALSE(estimate.running()) << "after " << steps << " steps";
      }
    } else {
      estimate.captureReplied(replyOf(row));
    }
  }
  EXPECT_EQ(estimate.quantum(), recorded::kPipeWirePulseQuantum);
  EXPECT_TRUE(estimate.settled());
}

// A server built here: a sink heard at exactly the nominal rate from `startNs` on, its stream
// index standing still before that, replies 0.2 ms after each request, stamped halfway, and a
// monitor whose record index runs `lead` frames ahead of the clock.
struct ExactServer {
  std::int64_t startNs = 100'000'000;
  Frames lead = 700;
  std::uint64_t sinkUsec = 20'000;
  ClockTime origin = -1440;

  Frames heardAt(std::int64_t ns) const {
    return ns <= startNs ? 0 : static_cast<Frames>((ns - startNs) * kRate / 1'000'000'000);
  }
  TimingReply playback(std::int64_t askedNs) const {
    const std::int64_t at = askedNs + 100'000;
    return {.askedNs = askedNs,
            .repliedNs = askedNs + 200'000,
            .serverNs = at,
            .index = heardAt(at) + framesOf(sinkUsec),
            .sinkUsec = sinkUsec};
  }
  TimingReply capture(std::int64_t askedNs) const {
    const std::int64_t at = askedNs + 100'000;
    return {.askedNs = askedNs,
            .repliedNs = askedNs + 200'000,
            .serverNs = at,
            .index = origin + heardAt(at) + lead + framesOf(sinkUsec),
            .sinkUsec = sinkUsec};
  }
};

// Feeds both streams' replies, one pair every interval the estimate asks for, until `done`.
template <typename Done>
std::int64_t run(PulseClockEstimate& estimate, const ExactServer& server, std::int64_t fromNs,
                 Done&& done) {
  std::int64_t ns = fromNs;
  for (int i = 0; i < 100'000 && !done(); ++i) {
    estimate.playbackReplied(server.playback(ns));
    estimate.captureReplied(server.capture(ns + 50'000));
    ns += estimate.timingIntervalUsec() * 1000;
  }
  return ns;
}

// Until both lines have taken the readings opening waits for, timing is asked every 3.1 ms; then
// every 50 ms until both are past their start boost, and every 200 ms after that.
TEST(TimingReplyEstimate, TimingIsAskedQuicklyUntilBothLinesSettleThenLessOften) {
  const ExactServer server;
  PulseClockEstimate estimate({.origin = server.origin, .captureIsMonitor = true});
  EXPECT_EQ(estimate.timingIntervalUsec(), 3100);
  std::int64_t ns = run(estimate, server, 0, [&] { return estimate.playbackSettled(); });
  EXPECT_FALSE(estimate.captureSettled()) << "capture starts only once playback runs";
  EXPECT_EQ(estimate.timingIntervalUsec(), 3100) << "until both lines have settled";
  ns = run(estimate, server, ns, [&] { return estimate.settled(); });
  EXPECT_EQ(estimate.timingIntervalUsec(), 50'000);
  // The line runs true: the clock at the start is where the first frame was heard.
  EXPECT_NEAR(estimate.line().at(server.startNs), static_cast<double>(server.origin), 2.0);
  EXPECT_NEAR(static_cast<double>(estimate.inputTime(0)),
              static_cast<double>(-server.lead), 2.0);
  const std::int64_t settledNs = ns;
  ns = run(estimate, server, ns,
           [&] { return estimate.timingIntervalUsec() != PulseClockEstimate::kIntervalUsec; });
  EXPECT_EQ(estimate.timingIntervalUsec(), 200'000);
  // From 40 readings to 100 or so, at 50 ms each.
  EXPECT_NEAR(static_cast<double>(ns - settledNs) / 1e9, 60 * 0.05, 0.2);
}

// Replies whose figures may be stale or are vouched for by nobody move neither line: several in
// a row, each far off, where the median of a believed few would follow them.
TEST(TimingReplyEstimate, SlowOrCorruptRepliesAreNotBelieved) {
  const ExactServer server;
  struct Case {
    const char* name;
    TimingReply (*spoil)(TimingReply);
  };
  const Case cases[] = {
      {"slow", [](TimingReply r) {
         r.repliedNs = r.askedNs + 1'500'000;
         r.index += 2000;
         return r;
       }},
      {"corrupt index", [](TimingReply r) {
         r.indexValid = false;
         r.index += 2000;
         return r;
       }},
  };
  for (const Case& c : cases) {
    PulseClockEstimate estimate({.origin = server.origin, .captureIsMonitor = true});
    std::int64_t ns = run(estimate, server, 0, [&] { return estimate.settled(); });
    const std::int64_t probeNs = ns + 100'000'000;
    const double clockBefore = estimate.line().at(probeNs);
    const ClockTime stampBefore = estimate.inputTime(100'000);
    for (int i = 0; i < 7; ++i, ns += 3'100'000) {
      estimate.playbackReplied(c.spoil(server.playback(ns)));
      estimate.captureReplied(c.spoil(server.capture(ns + 50'000)));
    }
    EXPECT_NEAR(estimate.line().at(probeNs), clockBefore, 1.0) << c.name;
    EXPECT_NEAR(static_cast<double>(estimate.inputTime(100'000)),
                static_cast<double>(stampBefore), 1.0)
        << c.name;
  }
}

// Where a reply's figures stand: the server's own stamp where it lies within the round trip
// (a microsecond's rounding allowed), else halfway.
TEST(TimingReplyEstimate, AReplyStandsAtTheServersStampOnlyWithinTheRoundTrip) {
  struct Case {
    std::int64_t serverNs;
    std::int64_t expected;
  };
  const std::int64_t asked = 10'000'000;
  const std::int64_t replied = 10'400'000;
  for (const Case c : {Case{10'100'000, 10'100'000}, Case{asked - 1000, asked - 1000},
                       Case{replied + 1000, replied + 1000}, Case{asked - 1001, 10'200'000},
                       Case{replied + 1001, 10'200'000}, Case{-1, 10'200'000}}) {
    EXPECT_EQ(PulseClockEstimate::measuredAt(
                  {.askedNs = asked, .repliedNs = replied, .serverNs = c.serverNs}),
              c.expected)
        << c.serverNs;
  }
}

}  // namespace
}  // namespace audio
