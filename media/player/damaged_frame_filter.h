// Keeps damaged audio out of the singer's headphones. A frame of the media that failed to decode
// comes out as silence for its length, and so does one that decodes to a loud burst its
// neighbours do not share: what a bit flip in compressed audio turns into (a few milliseconds,
// up to full scale, in the middle of quiet music). The time line stays the same: every frame
// keeps its length.
//
// A burst and a real hit (a drum, a plucked string) both rise at once; they differ in how they
// end. A hit dies away over tens of milliseconds, so the frame after its loudest one is still
// loud, or its sound fades through the level of the music. A burst is over as suddenly as it
// began: within a couple of milliseconds the music is back at its own level. A burst that
// reaches the clip level is taken as one however it ends, as it always was.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "audio/frames.h"

namespace media {

class DamagedFrameFilter {
 public:
  // A burst starts at the clip level (of full scale): damage in compressed audio decodes to
  // the codec's extremes, which the conversion to 16 bits clips.
  static constexpr float kClipLevel = 0.99f;
  // ...and is louder than its neighbours by this factor (6 dB): the frame before it that was
  // kept, and the quieter of the two after it, so a burst over two frames is caught while a real
  // attack, whose decay fills the frames after it, and loud music, which stays loud, are not.
  // A burst may go on into the next frame below the clip level.
  static constexpr float kBurstRatio = 2.0f;
  // Below the clip level, a frame louder by kBurstRatio is a burst only where its loud part ends
  // suddenly: within kSettleWindows windows of kWindowFrames after the last one louder than
  // kBurstRatio times the music's level, the music is back under kSettledRatio times that level
  // for kQuietWindows windows in a row, within this frame or the next.
  static constexpr audio::Frames kWindowFrames = audio::kFramesPerMillisecond;
  static constexpr int kSettleWindows = 2;
  static constexpr int kQuietWindows = 3;
  static constexpr float kSettledRatio = 1.25f;
  // ...where there is music around it to tell a burst from: the louder of its neighbours reaches
  // this level (-40 dBFS). Around silence, or a frame that failed, any sound would end suddenly.
  static constexpr float kMusicFloor = 0.01f;

  // Decoder thread. Whether bursts are looked for: in lossy codecs only, where damage decodes to
  // bursts; lossless ones check their data or show damage as a click, and their frames are long
  // enough (up to 100 ms) to hold a real drum hit alone. On by default.
  void detectBursts(bool detect) { detectBursts_ = detect; }
  // Decoder thread. The PCM of one decoded frame of the media (interleaved stereo 16-bit).
  void push(std::span<const std::int16_t> pcm);
  // Decoder thread. A frame of `frames` frames that failed to decode. Its silence keeps the
  // place of what follows; at the end of the media nothing follows, and it is left out.
  void pushSilence(audio::Frames frames);
  // Decoder thread. At the end of the media: `tail`, the last PCM of frames already pushed (what
  // a resampler held back), and then every frame still held is decided.
  void finish(std::span<const std::int16_t> tail);

  // Decoder thread. The PCM decided so far, in order; clear it once taken.
  std::vector<std::int16_t>& ready() { return ready_; }
  // Decoder thread. How many of the media's frames were silenced so far.
  int silenced() const { return silenced_; }

 private:
  struct Frame {
    std::vector<std::int16_t> pcm;
    float peak = 0.0f;
  };
  void hold(std::vector<std::int16_t> pcm, float peak);
  // Decides the oldest frame held, given the peak of what follows it.
  void decideOldest(float after);
  // Whether the loud part of the oldest frame held ends suddenly, back to `level` (the music's
  // around it) within it or the frame after it.
  bool endsSuddenly(float level) const;

  // The frame being decided and the two after it.
  static constexpr std::size_t kLookAhead = 2;
  std::deque<Frame> held_;
  float keptPeak_ = 0.0f;  // of the last frame passed on as it was
  bool inBurst_ = false;   // the last frame decided was a burst
  bool detectBursts_ = true;
  audio::Frames pendingSilence_ = 0;  // of frames that failed, until a frame follows them
  std::vector<std::int16_t> ready_;
  int silenced_ = 0;
};

}  // namespace media
