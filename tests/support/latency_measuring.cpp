/*
 * Runs latency measurements on a device and prints them, with a retry for results that may be
 * passing trouble. measureSteadily calls measureLatency for each attempt and prints the result
 * before judging it, so refused attempts show in the test output as well.
 */
#include "tests/support/latency_measuring.h"

#include <chrono>
#include <cstdio>

#include "tests/support/wait_until.h"

namespace test_support {

using audio::kFramesPerMillisecond;
using audio::LatencyOutcome;
using audio::LatencyResult;
using namespace std::chrono_literals;

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new outcome; the question mark is for values that match no case.
const char* outcomeText(LatencyOutcome outcome) {
  switch (outcome) {
    case LatencyOutcome::kMeasured:
      return "measured";
    case LatencyOutcome::kNothingHeard:
      return "nothing heard";
    case LatencyOutcome::kClipped:
      return "clipped";
    case LatencyOutcome::kTooNoisy:
      return "too noisy";
    case LatencyOutcome::kDisagree:
      return "disagree";
    case LatencyOutcome::kInterrupted:
      return "interrupted";
    case LatencyOutcome::kNoSound:
      return "no sound";
  }
  return "?";
}

void printLatencyResult(const char* what, const LatencyResult& r) {
  // Correction, lags and spread are counted in frames; dividing by a double keeps the fractions of
  // a millisecond.
  constexpr double kMs = kFramesPerMillisecond;
  // A missing correction prints as 0.0000 ms, so read it together with the outcome.
  std::printf("%s on %s (%s -> %s): %s, correction %.4f ms, bursts", what, r.pair.server.c_str(),
              r.pair.output.c_str(), r.pair.input.c_str(), outcomeText(r.outcome),
              r.correction ? *r.correction / kMs : 0.0);
  for (double lag : r.finding.lags) std::printf(" %.3f", lag / kMs);
  std::printf(" ms (spread %.4f ms), signal %.1f dB, noise %.1f dB\n", r.finding.spread / kMs,
              r.finding.signalDb, r.finding.noiseDb);
}

LatencyResult measureLatency(audio::Device& device, const Waiter& wait) {
  audio::LatencyMeasurement measurement(device);
  const auto finished = [&] { return measurement.finished(); };
  // EXPECT, since ASSERT cannot be used in a function that returns a value: a timeout is recorded
  // as a failure and finish() is still called.
  EXPECT_TRUE(wait ? wait(finished, 60s) : waitUntil(finished, 60s, 10ms));
  return measurement.finish();
}

LatencyResult measureSteadily(audio::Device& device, const char* what, const Waiter& wait) {
  LatencyResult result;
  // At up to 60 s an attempt, five can take five minutes. When none holds, the last refusal is
  // returned for the caller to judge.
  for (int attempt = 0; attempt < 5; ++attempt) {
    result = measureLatency(device, wait);
    printLatencyResult(what, result);
    if (result.outcome != LatencyOutcome::kDisagree &&
        result.outcome != LatencyOutcome::kNothingHeard)
      break;
  }
  return result;
}

}  // namespace test_support
