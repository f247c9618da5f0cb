// The transport of the accompaniment: which frame the listener hears at each instant, and the
// render that makes them hear it.
//
// The UI thread commands a timeline: halted at a frame, or running from frame `from`, which is
// heard at clock time `startAt` and is followed one frame a frame. The audio thread plays that
// timeline. The accompaniment's time line is the take's: where the decoded frames have not
// arrived yet (a slow or stalled stream) it plays silence for them and runs on, and plays the
// frame the time line has reached as soon as it exists.
//
// A run that is left (paused, stopped, moved) ends on the frame it comes to rest on, a whole
// millisecond: where that frame is still ahead, the run plays on up to it (a fraction of a
// millisecond), so that the next run, which begins there, follows on with no frame skipped.
//
// Only a run that waits for its first frame (an automatic start while the address still
// opens) holds: it starts once enough frames exist. The render publishes when it started,
// tagged with the command it belongs to, so the UI always reads the timeline actually being
// heard, and a newer command overrides it at once. Both sides cross through seqlocks; the
// render never waits for the UI.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include "audio/device.h"
#include "audio/frames.h"
#include "audio/seqlock.h"
#include "media/player/decoded_audio.h"
#include "media/player/volume.h"
#include "media/take_view.h"

namespace media {

class Transport final : public audio::PlaybackRenderer {
 public:
  // How much a run that waits for its first frame needs decoded before it starts, in frames (or
  // up to the end): enough that a slow source does not stutter block by block.
  static constexpr audio::Frames kStartFrames = 100 * audio::kFramesPerMillisecond;

  // `gain` is the gain at the start, as VolumeRamp takes it.
  explicit Transport(float gain = 1.0f);
  ~Transport() override;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // UI thread. The accompaniment to play, or null for none, and halts at frame 0. Returns once
  // the audio thread no longer reads the previous one.
  void setSource(std::shared_ptr<const DecodedAudio> audio);
  const std::shared_ptr<const DecodedAudio>& source() const { return source_; }

  // UI thread. Frames mixed into the accompaniment, frame x of them with its frame x on both
  // channels, or null for none. Returns once the audio thread no longer reads the previous ones.
  void setVoice(std::shared_ptr<const TakeFrames> voice);
  const std::shared_ptr<const TakeFrames>& voice() const { return voice_; }
  // Where the run heard at clock time `now` is left: it plays on until it reaches `frame`, or
  // ends at once if it is there already (or past it, or not running).
  struct RunEnd {
    audio::Frames frame = 0;
    audio::ClockTime now = 0;
  };

  // UI thread. The commands below replace the time line at once. With `end`, the run heard
  // until now ends there; without, a run still playing on to its end from an earlier command
  // goes on doing so (until the new run starts).

  // UI thread. Plays from frame `from`, which is heard at clock time `startAt` (silence before),
  // and runs on whether or not the frames have been decoded yet.
  void run(audio::Frames from, audio::ClockTime startAt, std::optional<RunEnd> end = {});
  // UI thread. Like run(), but the time line stays at `from` until kStartFrames past it are
  // decoded (or decoding has finished), and starts at the first instant it can then be heard.
  void runOnceDecoded(audio::Frames from, audio::ClockTime startAt);
  // UI thread. Halts, at rest on frame `at`.
  void halt(audio::Frames at, std::optional<RunEnd> end = {});

  // UI thread. The frame heard at clock time `now` (at most the length once decoding has
  // finished); 0 without a source.
  audio::Frames position(audio::ClockTime now) const;
  // UI thread. Whether the timeline runs at `now`: playing, or waiting for frames to play. False
  // once the end of the accompaniment has been heard.
  bool running(audio::ClockTime now) const;
  // UI thread. The timeline runs at `now` over frames not decoded yet: silence is heard.
  bool starved(audio::ClockTime now) const;
  // UI thread. A run from runOnceDecoded() still waits for its first frames.
  bool waitsToStart() const;

  // Any thread. The gain to glide to (VolumeRamp).
  void setGain(float gain) noexcept { volume_.setTarget(gain); }

  // Audio thread.
  void render(float* out, audio::Frames frames, audio::ClockTime heardAt) noexcept override;

 private:
  static constexpr audio::Frames kNoLimit = std::numeric_limits<audio::Frames>::max();

  struct Timeline {
    audio::Frames from = 0;        // frame at rest, or frame heard at startAt
    audio::ClockTime startAt = 0;  // running only
    // Running only: the position stays here. A run waiting for its first frame has it at `from`
    // until the render starts it.
    audio::Frames limit = kNoLimit;
    bool running = false;
    audio::Frames at(audio::ClockTime now) const noexcept;
  };
  struct Tagged {
    std::uint64_t generation = 0;  // of the command a timeline belongs to
    Timeline timeline;
    // The run that was left, heard before clock time `endingUntil` instead of `timeline`.
    Timeline ending;
    audio::ClockTime endingUntil = std::numeric_limits<audio::ClockTime>::min();
  };

  void command(const Timeline& timeline, std::optional<RunEnd> end, bool keepEnding = true);
  Timeline heardTimeline() const;
  const DecodedAudio* enterSource() noexcept;
  const TakeFrames* enterVoice() noexcept;
  // Adds frames [frame, frame + n) of the voice to `out` (interleaved stereo).
  static void mixVoice(const TakeFrames& voice, audio::Frames frame, audio::Frames n,
                       float* out) noexcept;
  // Returns whether any frame of the accompaniment was written.
  bool play(const DecodedAudio& audio, const TakeFrames* voice, Timeline& timeline,
            std::uint64_t generation, float* out, audio::Frames frames,
            audio::ClockTime heardAt) noexcept;

  // UI thread only.
  std::shared_ptr<const DecodedAudio> source_;
  std::shared_ptr<const TakeFrames> voice_;
  Tagged command_;

  // Crossing between the threads.
  std::atomic<const DecodedAudio*> playing_{nullptr};     // the source the render is to read
  std::atomic<const DecodedAudio*> reading_{nullptr};     // the one it is reading right now
  std::atomic<const TakeFrames*> voicePlaying_{nullptr};  // the voice the render is to mix in
  std::atomic<const TakeFrames*> voiceReading_{nullptr};  // the one it is mixing right now
  audio::SeqLock<Tagged> commands_;                       // written by the UI
  audio::SeqLock<Tagged> adjustments_;                    // written by the render
  VolumeRamp volume_;

  // Audio thread only.
  Tagged lastCommand_;
  Tagged adjustment_;
  bool audible_ = false;  // the last block carried sound
};

}  // namespace media
