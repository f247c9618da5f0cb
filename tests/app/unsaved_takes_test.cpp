// At start, the takes earlier runs left unsaved are offered back, newest first: Yes saves one as
// the save button would, No asks once more before it is deleted for good.
#include <gtest/gtest.h>

#include <QDateTime>

#include "tests/app/window_on_fakes.h"

namespace {

// Every take gets the same singing time, so the order of the offers in these tests comes from the
// order of the recorder's list, not from the timestamps.
media::UnsavedTake leftTake(const char* id, const char* fileName, double milliseconds) {
  return {.id = id,
          .milliseconds = milliseconds,
          .sungAtMs = 1741381500000,
          .fileName = fileName,
          .accompaniment = "/歌/伴奏.mp3"};
}

// Builds the log entry expected for one offer. Logs are compared whole, so the wording must match
// the window's to the character; `extra` goes after the question.
std::string offer(const media::UnsavedTake& take, const std::string& length,
                  const std::string& extra = "") {
  // Local time differs from machine to machine: read back as the window writes it.
  const std::string when = QDateTime::fromMSecsSinceEpoch(take.sungAtMs)
                               .toString(QStringLiteral("yyyy年M月d日 HH:mm"))
                               .toStdString();
  return "question: 上次有一段录音没来得及保存程序就结束了：" + when + "开始唱的，长" + length +
         "，原本要保存为“" + take.fileName + "”。现在保存它吗？" + extra;
}

const std::string kConfirmDelete =
    "question: 不保存的话，这段录音会被永久删除，再也找不回来。确定删除它吗？";

TEST(UnsavedTakes, EachIsOfferedNewestFirstAndSavedOrDeletedAsAnswered) {
  // 205,400 ms is 3 minutes 25.4 seconds and is expected as 3分25秒, the fraction dropped; the
  // 12,000 ms take shows no minutes at all.
  const media::UnsavedTake newer = leftTake("b", "新歌.wav", 205'400.0);
  const media::UnsavedTake older = leftTake("a", "旧歌.wav", 12'000.0);
  struct Case {
    const char* name;
    // One answer for each question in the order asked, confirmations included. In the first case
    // true saves the newer take, then the two false answers decline the older one and its
    // deletion, so it stays.
    std::deque<bool> answers;
    CallLog calls;
  };
  const Case cases[] = {
      {"Yes saves it under its name, then closes",
       {true, false, false},
       {"recorder.unsavedTakes?", offer(newer, "3分25秒"), "recorder.reopenUnsavedTake b",
        "recorder.Command = save", "recorder.Command = close", offer(older, "12秒"),
        kConfirmDelete}},
      {"No, then Yes deletes it",
       {false, true, false, true},
       {"recorder.unsavedTakes?", offer(newer, "3分25秒"), kConfirmDelete,
        "recorder.deleteUnsavedTake b", offer(older, "12秒"), kConfirmDelete,
        "recorder.deleteUnsavedTake a"}},
      {"No twice keeps it for the next start",
       {false, false, false, false},
       {"recorder.unsavedTakes?", offer(newer, "3分25秒"), kConfirmDelete, offer(older, "12秒"),
        kConfirmDelete}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WindowOnFakes w;
    w.recorder->left = {newer, older};
    w.dialogs.questionAnswers = c.answers;
    // Drops whatever building the window logged, so the comparison starts at the offers.
    w.log.clear();
    w.form->offerUnsavedTakes();
    EXPECT_LOG(w.log, c.calls);
  }
}

TEST(UnsavedTakes, ASaveThatFailsOffersAnotherNameAndCancelKeepsTheTake) {
  WindowOnFakes w;
  w.recorder->left = {leftTake("a", "/满了/歌.wav", 1000.0)};
  // The key has to equal the take's file name exactly for the save to fail.
  w.recorder->failingNames["/满了/歌.wav"] = "磁盘满了";
  w.dialogs.questionAnswers = {true};
  w.log.clear();
  w.form->offerUnsavedTakes();
  // The exact log also proves that no second save and no deletion followed the cancelled name box.
  // The take is read from `left` after the run, so it must still be listed there.
  EXPECT_LOG(w.log, {"recorder.unsavedTakes?", offer(w.recorder->left[0], "1秒"),
                     "recorder.reopenUnsavedTake a", "recorder.Command = save", "message: 磁盘满了",
                     "input: 录音没有保存。请输入另一个文件名： | /满了/歌.wav",
                     "recorder.Command = close"});
  EXPECT_TRUE(w.recorder->saved.empty());
}

TEST(UnsavedTakes, NothingLeftAsksNothingAndALargeFolderSaysItsSize) {
  WindowOnFakes w;
  w.log.clear();
  w.form->offerUnsavedTakes();
  EXPECT_LOG(w.log, {"recorder.unsavedTakes?"});

  w.recorder->left = {leftTake("a", "歌.wav", 1000.0)};
  // 1,610,612,736 bytes: the window divides by 1024 three times to show 1.5, where powers of 1000
  // would give 1.6.
  w.recorder->leftBytes = std::uint64_t{3} << 29;  // 1.5 GiB
  w.log.clear();
  w.form->offerUnsavedTakes();
  // No answers were queued here, and the expected calls are those of No twice: the confirmation is
  // asked and nothing is deleted.
  EXPECT_LOG(w.log,
             {"recorder.unsavedTakes?",
              offer(w.recorder->left[0], "1秒", "\r\n（没有保存的录音已占用 1.5 GB 磁盘空间。）"),
              kConfirmDelete});
}

}  // namespace
