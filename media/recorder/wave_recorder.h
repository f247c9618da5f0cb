// The voice recorder on the engine's device: command words, a take placed on the playback clock
// (kept on disk as it is placed, when given a folder for it: KeptTake), and saving it as a WAV
// file.
//
// Three threads meet here. The capture callback (audio thread) only mixes each block to mono
// (the average of its channels) into a lock-free ring, with its stamp, and wakes the writer
// thread; the writer places the audio into the take; the UI thread gives the commands, reads the
// position from its own state (never waiting for the writer), and saves a snapshot of the take
// while the writer goes on placing.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "audio/device.h"
#include "audio/spsc_ring.h"
#include "media/recorder/checked_mutex.h"
#include "media/recorder/file_io.h"
#include "media/recorder/kept_take.h"
#include "media/recorder/input_meter.h"
#include "media/recorder/take.h"
#include "media/recorder/take_peaks.h"
#include "media/recorder/take_saver.h"
#include "media/recorder/take_writer.h"
#include "media/take_view.h"
#include "media/voice_recorder.h"

namespace media {

class WaveRecorder final : public VoiceRecorder, private audio::CaptureListener, private TakeView {
 public:
  // How long "save" goes on waiting, in real time, while no captured block arrives at all, for
  // the audio up to the last Stop. A working server delivers a block every period (tens of
  // milliseconds); one may hold capture back for a couple of seconds and deliver it in a burst
  // (PipeWire through its PulseAudio layer does); this long without a block is no burst but a
  // stream that has stopped delivering. A server that goes away never gets here: the device
  // delivers what was lost as silence.
  static constexpr std::chrono::seconds kSaveStallLimit{5};
  // The same wait as the program ends with a take it keeps: it must end within a few seconds.
  static constexpr std::chrono::seconds kExitStallLimit{1};

  // UI thread. Attaches itself as `device`'s capture listener until destroyed. `io` carries the
  // file-system calls of "save". While a take is open it wants the device's streams. With a
  // folder in `keeping`, each take is kept there as it is recorded: destroyed with audio not
  // saved, the recorder leaves it there for the next start; "close" removes it.
  explicit WaveRecorder(audio::Device& device, FileIo& io = FileIo::system(),
                        TakeKeeping keeping = {});
  ~WaveRecorder() override;
  WaveRecorder(const WaveRecorder&) = delete;
  WaveRecorder& operator=(const WaveRecorder&) = delete;

  void setCommand(std::string_view word) override;
  std::string Command() const override { return command_; }
  void setFrom(std::int32_t milliseconds) override { startPoint_ = milliseconds; }
  double Position() const override;

  void setDeviceType(std::string_view type) override { deviceType_ = type; }
  std::string DeviceType() const override { return deviceType_; }
  void setFileName(std::string_view name) override { fileName_ = name; }
  std::string FileName() const override { return fileName_; }
  void setNotify(bool notify) override { notify_ = notify; }
  bool Notify() const override { return notify_; }
  void setWait(bool wait) override { wait_ = wait; }
  bool Wait() const override { return wait_; }
  void setShareable(bool shareable) override { shareable_ = shareable; }
  bool Shareable() const override { return shareable_; }

  std::string saveError() const override { return saveError_; }
  std::string savePath() const override;
  bool saveReplacesOtherFile() const override;
  bool hasUnsavedAudio() const override;
  std::vector<UnsavedTake> unsavedTakes() override;
  std::uint64_t unsavedTakesBytes() const override;
  bool reopenUnsavedTake(const std::string& id) override;
  void deleteUnsavedTake(const std::string& id) override;
  void letTakeGo() override { letGo_ = true; }
  bool saveFoundNothing() const override { return saveFoundNothing_; }
  const TakeView* takeView() const override { return this; }

  // UI thread. Whether a take is open, and whether it is being recorded into.
  bool isOpen() const { return open_; }
  bool isRecording() const { return recording_; }

  // UI thread. Returns once every block delivered to the recorder so far is in the take.
  void waitUntilPlaced();
  // UI thread. A copy of the take's frames (16-bit), as placed so far.
  std::vector<std::int16_t> takeSamples() const;
  // UI thread. Capture blocks lost because the writer fell behind (the ring was full).
  std::uint64_t droppedBlocks() const { return dropped_.load(std::memory_order_relaxed); }
  // UI thread. Whether captured audio is being resampled to the playback clock.
  bool resampling() const;

 private:
  struct BlockHeader {
    audio::Frames frames = 0;
    audio::ClockTime inputTime = 0;
  };

  void captured(const float* in, audio::Frames frames,
                audio::ClockTime inputTime) noexcept override;
  void writerLoop();
  void dropTake();
  // The take's file on disk: made as the take opens, and at the end kept for the next start or
  // removed.
  void startKeeping();
  void stopKeeping(bool keep);
  void close();
  void open();
  // UI thread. Waits until every frame up to the last Stop has arrived; false when the stream
  // stalled for `stallLimit` first.
  bool waitForStoppedAudio(std::chrono::milliseconds stallLimit = kSaveStallLimit);
  void record();
  void stop();
  void save();
  audio::Frames positionFrames() const;

  // TakeView.
  bool takeOpen() const override { return open_; }
  bool takeRecording() const override { return recording_; }
  std::span<const float> takePeaks() const override;
  std::uint64_t takePeaksRevision() const override;
  InputLevel inputLevel() const override;
  int clipCount() const override { return open_ ? meter_.clips() : 0; }
  std::shared_ptr<const TakeFrames> takeFrames() const override;

  audio::Device& device_;
  FileIo& io_;

  // Audio thread to writer thread.
  audio::SpscRing<BlockHeader> headers_;
  audio::SpscRing<float> samples_;
  std::counting_semaphore<> wake_{0};
  std::atomic<std::uint64_t> pushed_{0};
  std::atomic<std::uint64_t> dropped_{0};
  audio::Frames unannouncedFrames_ = 0;  // audio thread only: pushed since the writer was woken

  // Writer thread's work, shared with the UI thread: every use of take_ and writer_ is under
  // takeMutex_ (the writer asserts it). Nobody holds it for longer than one block's placement or
  // an ended pass's completion; a save writes a snapshot of the take without it.
  mutable CheckedMutex takeMutex_;
  Take take_;
  TakeWriter writer_{take_, &takeMutex_};
  // The take's waveform, for the view; under takeMutex_.
  mutable TakePeaks peaks_;
  // Written by the audio thread, read by the UI.
  InputMeter meter_;

  std::mutex placedMutex_;
  std::condition_variable placedChanged_;
  std::uint64_t placed_ = 0;
  bool quit_ = false;
  std::thread writerThread_;

  // UI thread only.
  std::string command_;
  std::string deviceType_;
  std::string fileName_;
  bool notify_ = false;
  bool wait_ = true;
  bool shareable_ = false;
  std::optional<std::int32_t> startPoint_;
  bool open_ = false;
  bool recording_ = false;
  audio::Frames passTakeFrom_ = 0;      // take position the running pass records from
  audio::ClockTime passHeardFrom_ = 0;  // clock time heard at passTakeFrom_
  audio::Frames haltedPosition_ = 0;
  std::uint64_t savedRevision_ = 0;
  std::string saveError_;
  bool saveFoundNothing_ = false;
  // The files this take has written, as each was when written: saving over one of them again
  // replaces the take's own file.
  std::vector<FileIdentity> takeFiles_;

  // UI thread only: the open take's file and description, and the takes found left unsaved.
  const TakeKeeping keeping_;
  std::unique_ptr<KeptTake> kept_;
  std::vector<LeftTake> leftTakes_;
  bool letGo_ = false;
};

}  // namespace media
