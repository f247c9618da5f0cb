// Tests on a real sound server run only beside the private server that scripts/with-test-server
// starts, which says so in BELMIRRA_TEST_SERVER. Run any other way (a plain `ctest`, a test
// program started by hand) they are skipped before they start, with the reason, and the process
// is pointed at no server at all, so that no test, whatever its name, plays into the user's own
// sound server or records from the user's microphone. Linked into every test program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace {

bool besideTestServer() { return std::getenv("BELMIRRA_TEST_SERVER") != nullptr; }

// The convention tests/CMakeLists.txt and scripts/test select real-server tests by.
bool needsRealServer(std::string_view suite) {
  return suite.find("RealServer") != std::string_view::npos ||
         suite.find("Pulse") != std::string_view::npos;
}

class SkipOutsideTestServer : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo& test) override {
    // A skip reported here, before the fixture's SetUp, keeps the test from running at all.
    if (needsRealServer(test.test_suite_name())) {
      GTEST_SKIP() << "needs the private test server: run it as `scripts/with-test-server "
                      "pulseaudio|pipewire[:QUANTUM]|... <test program> --gtest_filter=...`, "
                      "or run scripts/test";
    }
  }
};

const bool kGuarded = [] {
  if (besideTestServer()) return false;
  // Sockets that do not exist: explicit servers, so neither client library looks further (nor
  // starts a server of its own).
  setenv("PULSE_SERVER", "unix:/nonexistent/belmirra-tests-outside-the-test-server", 1);
  setenv("PIPEWIRE_REMOTE", "/nonexistent/belmirra-tests-outside-the-test-server", 1);
  testing::UnitTest::GetInstance()->listeners().Append(new SkipOutsideTestServer);
  return true;
}();

}  // namespace
