// The take kept on disk as it is recorded: its file is a valid WAV of the take as it stands after
// every write; a full disk or a folder that cannot be written leaves recording in memory,
// nothing lost, with the reason said; and what becomes of the file when the take ends.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "media/recorder/kept_take.h"
#include "media/recorder/take.h"
#include "media/take_notes.h"
#include "recording_rig.h"
#include "tests/support/read_only_folder.h"
#include "tests/support/small_file_system.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/wait_until.h"
#include "tests/support/wav_file.h"

namespace media::testing {
namespace {

namespace fs = std::filesystem;
using test_support::filesIn;
using audio::Frames;
using namespace std::chrono_literals;

// Reads the whole take through its own interface, so the result is the same whether the samples
// lie in memory or in the file.
std::vector<std::int16_t> takeOf(const Take& take) {
  std::vector<std::int16_t> samples(static_cast<std::size_t>(take.size()));
  take.read(0, samples);
  return samples;
}

// Samples that look random but are the same on every run: a multiplicative hash of the index, of
// which bits 16 to 31 are kept. The seed moves the index on by 7919, so blocks with different
// seeds differ and an overwritten or misplaced block shows up in a comparison.
std::vector<std::int16_t> runOf(Frames frames, int seed) {
  std::vector<std::int16_t> samples(static_cast<std::size_t>(frames));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(((i + 7919u * seed) * 2654435761u) >> 16);
  }
  return samples;
}

// The RIFF (or RF64) size spans the whole file, as a valid WAV's does.
void expectWholeWave(const fs::path& path) {
  // The ASSERTs here leave this helper only; the calling test goes on.
  const test_support::WavContents file = test_support::readWav(path.string());
  ASSERT_TRUE(file.opened) << file.error;
  EXPECT_EQ(file.channels, 1);
  EXPECT_EQ(file.rate, 48000);
  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  char head[8];
  // Read raw, because a WAV reader may put up with a wrong size. Bytes 4 to 7 hold the count of
  // bytes that follow the first eight, low byte first, so copying them straight into an integer
  // needs a little-endian machine.
  ASSERT_EQ(std::fread(head, 1, 8, f), 8u);
  std::fclose(f);
  std::uint32_t riff = 0;
  std::memcpy(&riff, head + 4, 4);
  // A file of 2044 bytes must say 2036. The sum is made in 64 bits so that it cannot wrap.
  EXPECT_EQ(std::uint64_t{riff} + 8, fs::file_size(path)) << path;
}

// The steps build on one another in a single take, and the file is read back from disk after each,
// while the take still has it open. Their order matters: each write is placed by where the earlier
// ones ended.
TEST(TakeFile, IsAValidWaveOfTheTakeAsItStandsAfterEveryWrite) {
  test_support::TemporaryFolder folder;
  int error = 0;
  const fs::path path = folder / "take.wav";
  std::shared_ptr<TakeFile> file = TakeFile::create(path.string(), error);
  ASSERT_TRUE(file) << std::strerror(error);
  Take take;
  take.useFile(file);
  // Empty until the step that takes it; from then on it is compared after every step, so later
  // writes are checked against it too.
  std::optional<Take> snapshot;
  std::vector<std::int16_t> snapshotHeld;
  const Frames chunk = Take::kChunkFrames;
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  // The second block ends at chunk + 1041. The retake covers 500 to 1467, inside what is there.
  // The one after the snapshot starts 3 frames before the chunk border and ends at chunk + 2141,
  // so it both overwrites and lengthens the take. The last step leaves a gap before its 37 frames,
  // which must read as silence in the file as in the take.
  const Step steps[] = {
      {"empty", [] {}},
      {"a first block", [&] { take.write(0, runOf(1000, 1)); }},
      {"on across a chunk", [&] { take.write(1000, runOf(chunk + 41, 2)); }},
      {"a retake inside", [&] { take.write(500, runOf(2 * 480 + 7, 3)); }},
      {"a snapshot, then a retake over it",
       [&] {
         snapshot = take.snapshot();
         // Copied out before the write below, so that the comparison does not lean on the storage
         // being tested.
         snapshotHeld = takeOf(*snapshot);
         take.write(chunk - 3, runOf(2144, 4));
       }},
      {"past the end, padded with silence", [&] { take.writeSilence(3 * chunk + 11, 37); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    expectWholeWave(path);
    EXPECT_EQ(test_support::readWav(path.string()).samples, takeOf(take));
    EXPECT_EQ(file->frames(), take.size());
    if (snapshot) {
      std::vector<std::int16_t> read;
      snapshot->forEachRun(0, [&](std::span<const std::int16_t> run) {
        read.insert(read.end(), run.begin(), run.end());
        return true;
      });
      EXPECT_EQ(read, snapshotHeld) << "the snapshot changed with the take";
    }
  }
  // All in the file: no chunk in memory.
  EXPECT_EQ(take.bytesHeld(), 0u);
}

// 1783 frames, a little over 37 ms. It is a multiple neither of a millisecond nor of the 41-frame
// block, so rounding to either would shift the take.
constexpr Frames kOutputDelay = 37 * 48 + 7;

// A recorder on a simulated device whose microphone hears a signal known at every instant, with
// its takes kept in a folder.
struct KeepingRig {
  explicit KeepingRig(const std::string& folder, FileIo& io = FileIo::system())
      : recorder(std::make_unique<WaveRecorder>(device, io,
                                                TakeKeeping{.folder = folder, .notes = &notes})) {
    // The accompaniment and the file name are what a later recorder must give back for a take that
    // was kept.
    notes.setAccompaniment("/歌/伴奏 1.mp3");
    recorder->setDeviceType("WaveAudio");
    recorder->setFileName("我的歌.wav");
  }
  // The half second after Stop lets frames still on their way reach the take, so a caller can read
  // it at once. The output delay is missing from the length: two seconds give about 96000 - 1783 =
  // 94217 frames.
  void recordSeconds(double seconds) {
    recorder->setCommand("Record");
    run(device, *recorder, static_cast<Frames>(seconds * audio::kRate));
    recorder->setCommand("Stop");
    run(device, *recorder, audio::kRate / 2);
  }

  // Declared before the recorder, as is the device, because the recorder is built with both.
  // Members are destroyed in reverse, so the recorder goes first.
  TakeNotes notes;
  audio::SimulatedDevice device{{.blockFrames = 41,
                                 .outputDelay = kOutputDelay,
                                 .inputDelay = 3 * 41,
                                 .microphone = [](double t) {
                                   // The value depends on the time alone, so a frame put in the
                                   // wrong place differs from the one expected there. The hash
                                   // gives 0 to 4095, moved to -2048 to 2047 in 16-bit sample
                                   // units.
                                   const auto x = static_cast<std::uint64_t>(t);
                                   return fromSample(
                                       static_cast<int>(((x * 2654435761u) >> 20) & 4095) - 2048);
                                 }}};
  std::unique_ptr<WaveRecorder> recorder;
};

TEST(KeptTakes, AFullDiskLeavesRecordingInMemoryWithNothingLostAndSaysWhy) {
  test_support::TemporaryFolder root;
  // Room for less than 5.5 seconds, at 96000 bytes of audio a second. It is mounted over the state
  // folder only, so the save further down goes to a disk with space.
  test_support::SmallFileSystem small((root / "state").string(), 512 * 1024);
  if (!small.mounted()) GTEST_SKIP() << "no file system of our own to fill (needs root)";
  KeepingRig rig((root / "state").string());
  rig.recorder->setCommand("Open");
  // About 1.9 MB of audio into 512 KiB.
  rig.recordSeconds(20.0);
  // Polled, since the reason may come later than the end of the simulated run.
  ASSERT_TRUE(test_support::waitUntil([&] { return !rig.notes.unsafeReason().empty(); }, 10s));
  EXPECT_NE(rig.notes.unsafeReason().find("磁盘满了"), std::string::npos)
      << rig.notes.unsafeReason();
  const std::vector<std::int16_t> take = rig.recorder->takeSamples();
  // The take starts where the first frame played is heard.
  EXPECT_GE(take.size(), static_cast<std::size_t>(20 * audio::kRate - kOutputDelay));
  // What the file holds is the start of the take, and still a valid WAV.
  const std::vector<fs::path> waves = filesIn(root / "state", ".wav");
  ASSERT_EQ(waves.size(), 1u);
  expectWholeWave(waves[0]);
  const std::vector<std::int16_t> kept = test_support::readWav(waves[0].string()).samples;
  ASSERT_GT(kept.size(), 0u);
  // Strictly shorter, or the disk was never full and the test has shown nothing; the check above
  // rules out an empty file, whose comparison would pass trivially.
  ASSERT_LT(kept.size(), take.size());
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), take.begin()));
  // The save works as ever.
  rig.recorder->setFileName((root / "saved.wav").string());
  rig.recorder->setCommand("save");
  EXPECT_EQ(rig.recorder->saveError(), "");
  EXPECT_EQ(test_support::readWav((root / "saved.wav").string()).samples, take);
}

TEST(KeptTakes, AFolderThatCannotBeWrittenLeavesRecordingInMemoryAndSaysWhy) {
  test_support::TemporaryFolder root;
  test_support::ReadOnlyFolder readOnly((root / "state").string());
  if (!readOnly.readOnly()) GTEST_SKIP() << "no folder that cannot be written";
  KeepingRig rig((root / "state").string());
  rig.recorder->setCommand("Open");
  // Known as soon as the take is opened, before any audio, so it is checked without waiting.
  EXPECT_NE(rig.notes.unsafeReason().find("无法在文件夹"), std::string::npos)
      << rig.notes.unsafeReason();
  rig.recordSeconds(3.0);
  const std::vector<std::int16_t> take = rig.recorder->takeSamples();
  EXPECT_GE(take.size(), static_cast<std::size_t>(3 * audio::kRate - kOutputDelay));
  rig.recorder->setFileName((root / "saved.wav").string());
  rig.recorder->setCommand("save");
  EXPECT_EQ(rig.recorder->saveError(), "");
  EXPECT_EQ(test_support::readWav((root / "saved.wav").string()).samples, take);
  // Closed, the face has nothing more to say.
  rig.recorder->setCommand("close");
  EXPECT_EQ(rig.notes.unsafeReason(), "");
}

// Each case records two seconds in a folder of its own, ends the take in its own way, destroys the
// recorder and then looks at what is on disk.
TEST(KeptTakes, WhatBecomesOfTheTakeAsItEnds) {
  struct Case {
    const char* name;
    std::function<void(KeepingRig&, const fs::path& root)> end;
    bool kept;
  };
  // An ASSERT inside a lambda leaves the lambda alone, so a failed save is reported but the case
  // still runs on.
  const auto save = [](KeepingRig& rig, const fs::path& root) {
    rig.recorder->setFileName((root / "saved.wav").string());
    rig.recorder->setCommand("save");
    ASSERT_EQ(rig.recorder->saveError(), "");
  };
  // What decides is whether the take holds unsaved audio when the recorder goes, unless the singer
  // has closed it, replaced it or let it go. Recording after a save makes it unsaved again.
  const Case cases[] = {
      {"the program goes with it unsaved: kept", [](KeepingRig&, const fs::path&) {}, true},
      {"the program goes while recording: kept",
       [](KeepingRig& rig, const fs::path&) {
         rig.recorder->setCommand("Record");
         run(rig.device, *rig.recorder, audio::kRate / 3);
       },
       true},
      {"closed: removed",
       [](KeepingRig& rig, const fs::path&) { rig.recorder->setCommand("close"); }, false},
      {"a new take opened: removed",
       [](KeepingRig& rig, const fs::path&) { rig.recorder->setCommand("Open"); }, false},
      {"saved, then the program goes: removed", save, false},
      {"saved, then recorded into: kept",
       [&](KeepingRig& rig, const fs::path& root) {
         save(rig, root);
         rig.recordSeconds(0.5);
       },
       true},
      {"let go by the singer: removed",
       [](KeepingRig& rig, const fs::path&) { rig.recorder->letTakeGo(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TemporaryFolder root;
    const fs::path state = root / "state";
    std::vector<std::int16_t> take;
    {
      KeepingRig rig(state.string());
      rig.recorder->setCommand("Open");
      rig.recordSeconds(2.0);
      // Copied before the ending runs. Two of the endings record more, so the kept file may be
      // longer than this.
      take = rig.recorder->takeSamples();
      c.end(rig, root.path());
      // Destroyed ahead of the notes, so that they can still be asked whether the reason was
      // cleared.
      rig.recorder.reset();
      EXPECT_EQ(rig.notes.unsafeReason(), "");
    }
    const std::vector<fs::path> waves = filesIn(state, ".wav");
    const std::vector<fs::path> descriptions = filesIn(state, ".take");
    if (!c.kept) {
      EXPECT_TRUE(waves.empty() && descriptions.empty());
      continue;
    }
    // A kept take is a pair, the audio and its description; one without the other fails here.
    ASSERT_EQ(waves.size(), 1u);
    ASSERT_EQ(descriptions.size(), 1u);
    expectWholeWave(waves[0]);
    // The next start finds it, as it was sung, with what the singer typed.
    audio::SimulatedDevice device;
    WaveRecorder next(device, FileIo::system(), TakeKeeping{.folder = state.string()});
    const std::vector<UnsavedTake> left = next.unsavedTakes();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].fileName, "我的歌.wav");
    EXPECT_EQ(left[0].accompaniment, "/歌/伴奏 1.mp3");
    const auto samples = test_support::readWav(waves[0].string()).samples;
    // Length in milliseconds at 48 frames each, fractions included: 94217 frames are about 1962.9
    // ms.
    EXPECT_DOUBLE_EQ(left[0].milliseconds, samples.size() / 48.0);
    ASSERT_GE(samples.size(), take.size());
    // Whatever was recorded later must follow the first pass and leave it as it was.
    EXPECT_TRUE(std::equal(take.begin(), take.end(), samples.begin()));
  }
}

TEST(KeptTakes, OfferedNewestFirstOnlyOnceTheirProgramIsGoneAndSavedAsAnyTake) {
  test_support::TemporaryFolder root;
  const std::string state = (root / "state").string();
  std::vector<std::int16_t> older;
  {
    // The block ends with the take unsaved, and the rig's destructor stands for its program going
    // away.
    KeepingRig rig(state);
    rig.recorder->setFileName("旧的.wav");
    rig.recorder->setCommand("Open");
    rig.recordSeconds(1.0);
    older = rig.recorder->takeSamples();
  }
  // Apart by more than a millisecond, so the order is the order sung.
  std::this_thread::sleep_for(5ms);
  KeepingRig running(state);
  running.recorder->setFileName("新的.wav");
  running.recorder->setCommand("Open");
  running.recordSeconds(1.5);
  const std::vector<std::int16_t> newer = running.recorder->takeSamples();

  audio::SimulatedDevice device;
  WaveRecorder next(device, FileIo::system(), TakeKeeping{.folder = state});
  // The take still open in a running recorder is its own: never offered.
  std::vector<UnsavedTake> left = next.unsavedTakes();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].fileName, "旧的.wav");
  // Giving up the recorder is all that changes between the two lists, so it alone must make the
  // newer take appear.
  running.recorder.reset();
  left = next.unsavedTakes();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].fileName, "新的.wav");
  EXPECT_EQ(left[1].fileName, "旧的.wav");
  EXPECT_GT(left[0].sungAtMs, left[1].sungAtMs);

  // Reopened and closed unsaved, it stays for the next start.
  ASSERT_TRUE(next.reopenUnsavedTake(left[1].id));
  EXPECT_TRUE(next.hasUnsavedAudio());
  next.setCommand("close");
  EXPECT_EQ(next.unsavedTakes().size(), 2u);

  // Reopened and saved, it is the take as sung, under the name typed; closed, it goes.
  ASSERT_TRUE(next.reopenUnsavedTake(left[0].id));
  EXPECT_EQ(next.FileName(), "新的.wav");
  next.setFileName((root / "新的.wav").string());
  next.setCommand("save");
  ASSERT_EQ(next.saveError(), "");
  const std::vector<std::int16_t> saved =
      test_support::readWav((root / "新的.wav").string()).samples;
  // At least as long, with the copy taken before the recorder went as its beginning.
  ASSERT_GE(saved.size(), newer.size());
  EXPECT_TRUE(std::equal(newer.begin(), newer.end(), saved.begin()));
  next.setCommand("close");
  left = next.unsavedTakes();
  // The one left is the older take, which was reopened but not saved.
  ASSERT_EQ(left.size(), 1u);

  // Deleted, it is gone for good.
  next.deleteUnsavedTake(left[0].id);
  EXPECT_TRUE(next.unsavedTakes().empty());
  // The list could be empty with files still lying there, so the folder itself is checked for both
  // kinds.
  EXPECT_TRUE(filesIn(state, ".wav").empty());
  EXPECT_TRUE(filesIn(state, ".take").empty());
  (void)older;
}

}  // namespace
}  // namespace media::testing
