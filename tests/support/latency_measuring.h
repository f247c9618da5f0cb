// Measuring the latency the server does not report on a real server, as the singer would: a
// measurement refused for bursts that disagree, or for nothing heard, is tried again.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "audio/latency_measurement.h"
#include "tests/support/real_server.h"

namespace test_support {

// The outcome in a word, for test output.
const char* outcomeText(audio::LatencyOutcome outcome);

// Prints what came of a measurement: the devices, the correction and each burst's lag.
void printLatencyResult(const char* what, const audio::LatencyResult& result);

// How a test waits until `done` says yes, `limit` at most; its last answer. Without one,
// waitUntil. A test with a window passes one that turns its event loop meanwhile, as the program
// does while a measurement runs: a click sent to the window straight after a wait that did not
// would find the clock still held at the instant of the last turn before it.
using Waiter =
    std::function<bool(const std::function<bool()>& done, std::chrono::milliseconds limit)>;

// One measurement on `device`, waited for with a deadline.
audio::LatencyResult measureLatency(audio::Device& device, const Waiter& wait = {});

// Measures until the measurement holds, a few times at most. A loopback just loaded passes
// nothing for a moment, and PulseAudio's, between two null sinks (two clocks), lets its latency
// wander by tenths of a millisecond a second now and then: the measurement rightly refuses
// then, and the singer would try again. Each attempt is printed as `what`.
audio::LatencyResult measureSteadily(audio::Device& device, const char* what,
                                     const Waiter& wait = {});

}  // namespace test_support

// PulseAudio's loopback between two null sinks lets its latency wander now and then for longer
// than the attempts take; the measurement's refusal is right then, and the rig cannot show more.
#define SKIP_IF_THE_RIG_WANDERED(result)                                                 \
  do {                                                                                   \
    if ((result).outcome == ::audio::LatencyOutcome::kDisagree &&                        \
        ::test_support::serverKind() == "pulseaudio")                                    \
      GTEST_SKIP() << "PulseAudio's loopback did not hold its latency within "           \
                   << (result).finding.spread / ::audio::kFramesPerMillisecond << " ms"; \
  } while (false)
