/*
 * Runs the shared idle-cost measurement over a 20-second window.
 */
#include "tests/app/idle_cost.h"

namespace {

TEST(RealServerIdle, NeitherTheProgramNorTheServerWorksWhileNothingPlays) {
  idle_cost::measure(std::chrono::seconds(20));
}

}  // namespace
