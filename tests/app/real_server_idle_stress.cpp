/*
 * Holds the shared idle-cost measurement to a full minute's window.
 */
#include "tests/app/idle_cost.h"

namespace {

TEST(RealServerIdle, NeitherWorksForAWholeMinuteWhileNothingPlays) {
  idle_cost::measure(std::chrono::seconds(60));
}

}  // namespace
