// Closing the window with a take that was never saved asks first; No keeps everything, Yes lets
// the take go for good.
#include <gtest/gtest.h>

#include <QTest>

#include "tests/app/window_on_fakes.h"

namespace {

const std::string kAsk = "question: 录音还没有保存，确定不要这段录音了吗？";

TEST(CloseGuard, AsksOnlyWhenTheTakeHoldsUnsavedAudio) {
  struct Case {
    const char* name;
    bool unsaved;
    std::deque<bool> answers;
    CallLog calls;
    bool closed;
  };
  const Case cases[] = {
      {"unsaved, No keeps the window", true, {false}, {kAsk}, false},
      // Let go on purpose, the take is not kept for the next start.
      {"unsaved, Yes closes", true, {true}, {kAsk, "recorder.letTakeGo"}, true},
      {"nothing unsaved closes without asking", false, {}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WindowOnFakes w;
    w.form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.form.get()));
    w.clickAll({"Command1", "Command2"});
    w.recorder->setUnsavedAudio(c.unsaved);
    w.dialogs.questionAnswers = c.answers;
    w.log.clear();
    EXPECT_EQ(w.form->close(), c.closed);
    EXPECT_LOG(w.log, c.calls);
    EXPECT_EQ(w.form->isVisible(), !c.closed);
    // The take is neither saved nor dropped by closing.
    EXPECT_TRUE(w.recorder->saved.empty());
    EXPECT_EQ(w.recorder->hasUnsavedAudio(), c.unsaved);
  }
}

}  // namespace
