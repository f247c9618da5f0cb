#include "media/player/transport.h"

#include <algorithm>
#include <thread>

namespace media {

using audio::ClockTime;
using audio::Frames;
using audio::kPlaybackChannels;

namespace {
// The first command; the render's initial adjustment (generation 0) is thereby stale.
constexpr std::uint64_t kFirstGeneration = 1;
}  // namespace

Frames Transport::Timeline::at(ClockTime now) const noexcept {
  if (!running) return from;
  return std::min(limit, from + std::max<ClockTime>(0, now - startAt));
}

Transport::Transport(float gain)
    : command_{.generation = kFirstGeneration}, commands_(command_), volume_(gain), lastCommand_(command_) {}

Transport::~Transport() = default;

void Transport::command(const Timeline& timeline, std::optional<RunEnd> end, bool keepEnding) {
  // The place the render is sent to is in memory before it is sent there.
  if (source_ != nullptr) source_->prepare(timeline.from, timeline.running);
  Tagged next{.generation = command_.generation + 1, .timeline = timeline};
  if (keepEnding) {
    next.ending = command_.ending;
    next.endingUntil = command_.endingUntil;
  }
  if (end) {
    // Only a run under way ends later than now; one waiting for its first frame stands still.
    const Timeline heard = heardTimeline();
    if (heard.running && heard.limit == kNoLimit && end->frame > heard.at(end->now)) {
      next.ending = heard;
      next.endingUntil = heard.startAt + (end->frame - heard.from);
    }
  }
  // The run that was left never plays over the one that follows it.
  if (timeline.running) next.endingUntil = std::min(next.endingUntil, timeline.startAt);
  command_ = next;
  commands_.store(command_);
}

void Transport::run(Frames from, ClockTime startAt, std::optional<RunEnd> end) {
  command({.from = from, .startAt = startAt, .limit = kNoLimit, .running = true}, end);
}

void Transport::runOnceDecoded(Frames from, ClockTime startAt) {
  command({.from = from, .startAt = startAt, .limit = from, .running = true}, {});
}

void Transport::halt(Frames at, std::optional<RunEnd> end) { command({.from = at}, end); }

void Transport::setSource(std::shared_ptr<const DecodedAudio> audio) {
  // Halt first, cutting short any run still ending: a render that still sees the old source
  // plays nothing more of it.
  std::shared_ptr<const DecodedAudio> old = std::move(source_);
  command({.from = 0}, {}, false);
  source_ = std::move(audio);
  if (source_ != nullptr) source_->prepare(0, false);
  playing_.store(source_.get());
  // The render announces what it reads before reading it and checks the announcement against
  // playing_ (both sequentially consistent), so once it no longer names the old source it never
  // will again. A render lasts microseconds: this wait is short.
  while (old != nullptr && reading_.load() == old.get()) std::this_thread::yield();
  if (old != nullptr) old->forget();
}

void Transport::setVoice(std::shared_ptr<const TakeFrames> voice) {
  if (voice == voice_) return;
  std::shared_ptr<const TakeFrames> old = std::move(voice_);
  voice_ = std::move(voice);
  voicePlaying_.store(voice_.get());
  // As for the source: once the render no longer names the old voice, it never will again.
  while (old != nullptr && voiceReading_.load() == old.get()) std::this_thread::yield();
}

Transport::Timeline Transport::heardTimeline() const {
  const Tagged adjusted = adjustments_.load();
  return adjusted.generation == command_.generation ? adjusted.timeline : command_.timeline;
}

Frames Transport::position(ClockTime now) const {
  if (source_ == nullptr) return 0;
  const Timeline timeline = heardTimeline();
  // finished before available: once finished, available is the final length.
  const bool finished = source_->finished();
  const Frames available = source_->available();
  const Frames position = timeline.at(now);
  return finished ? std::min(position, available) : position;
}

bool Transport::running(ClockTime now) const {
  if (source_ == nullptr || !heardTimeline().running) return false;
  return !source_->finished() || position(now) < source_->available();
}

bool Transport::waitsToStart() const {
  const Timeline timeline = heardTimeline();
  return timeline.running && timeline.limit != kNoLimit;
}

bool Transport::starved(ClockTime now) const {
  if (source_ == nullptr || !heardTimeline().running) return false;
  // finished before available, as in position().
  const bool finished = source_->finished();
  return !finished && position(now) >= source_->available();
}

const DecodedAudio* Transport::enterSource() noexcept {
  const DecodedAudio* audio = playing_.load();
  for (;;) {
    reading_.store(audio);
    const DecodedAudio* again = playing_.load();
    if (again == audio) return audio;
    audio = again;
  }
}

const TakeFrames* Transport::enterVoice() noexcept {
  const TakeFrames* voice = voicePlaying_.load();
  for (;;) {
    voiceReading_.store(voice);
    const TakeFrames* again = voicePlaying_.load();
    if (again == voice) return voice;
    voice = again;
  }
}

void Transport::mixVoice(const TakeFrames& voice, Frames frame, Frames n, float* out) noexcept {
  constexpr Frames kRun = 256;
  std::int16_t samples[kRun];
  for (Frames done = 0; done < n;) {
    const Frames run = std::min(kRun, n - done);
    voice.read(frame + done, {samples, static_cast<std::size_t>(run)});
    for (Frames k = 0; k < run; ++k) {
      const float v = static_cast<float>(samples[k]) / 32768.0f;
      for (int c = 0; c < kPlaybackChannels; ++c) out[(done + k) * kPlaybackChannels + c] += v;
    }
    done += run;
  }
}

void Transport::render(float* out, Frames frames, ClockTime heardAt) noexcept {
  const DecodedAudio* audio = enterSource();
  const TakeFrames* voice = enterVoice();
  Tagged command;
  if (commands_.tryLoad(command)) {
    lastCommand_ = command;
  } else {
    command = lastCommand_;  // the UI is writing a newer one: it applies from the next block
  }
  Timeline timeline =
      adjustment_.generation == command.generation ? adjustment_.timeline : command.timeline;

  // Where it reads, for the read-ahead to keep what follows in memory.
  if (audio != nullptr)
    audio->follow(timeline.running ? timeline.at(heardAt) : DecodedAudio::kNowhere);
  std::fill(out, out + frames * kPlaybackChannels, 0.0f);
  bool audible = false;
  // First the end of the run that was left, then the time line that follows it.
  const Frames ending =
      command.endingUntil > heardAt ? std::min<Frames>(command.endingUntil - heardAt, frames) : 0;
  if (audio != nullptr && ending > 0) {
    Timeline left = command.ending;
    audible = play(*audio, voice, left, command.generation, out, ending, heardAt);
  }
  if (audio != nullptr && timeline.running) {
    audible = play(*audio, voice, timeline, command.generation, out + ending * kPlaybackChannels,
                   frames - ending, heardAt + ending) ||
              audible;
  }
  reading_.store(nullptr, std::memory_order_release);
  voiceReading_.store(nullptr, std::memory_order_release);
  // A change of volume glides only while sound goes on; sound that starts from silence starts
  // at the volume set, to the bit.
  if (!audible_) volume_.settle();
  volume_.apply(out, frames);
  audible_ = audible;
}

bool Transport::play(const DecodedAudio& audio, const TakeFrames* voice, Timeline& timeline,
                     std::uint64_t generation, float* out, Frames frames,
                     ClockTime heardAt) noexcept {
  const auto adjust = [&] {
    adjustment_ = {.generation = generation, .timeline = timeline};
    adjustments_.store(adjustment_);
  };
  const bool finished = audio.finished();
  const Frames available = audio.available();
  bool wrote = false;
  Frames i = std::clamp<Frames>(timeline.startAt - heardAt, 0, frames);
  while (i < frames) {
    const Frames frame = timeline.from + (heardAt + i - timeline.startAt);
    if (frame >= timeline.limit) {
      // A run waiting for its first frame: it starts once enough is decoded.
      const bool startable =
          available > timeline.limit && (finished || available - timeline.limit >= kStartFrames);
      if (!startable) return wrote;
      timeline = {.from = timeline.limit, .startAt = heardAt + i, .running = true};
      adjust();
      continue;
    }
    // Not decoded yet (silence, and the time line runs on), or the end of the accompaniment.
    if (frame >= available) return wrote;
    const Frames inChunk = DecodedAudio::kChunkFrames - frame % DecodedAudio::kChunkFrames;
    const Frames n = std::min({frames - i, available - frame, timeline.limit - frame, inChunk});
    const std::int16_t* samples = audio.frame(frame);
    float* to = out + i * kPlaybackChannels;
    for (Frames k = 0; k < n * kPlaybackChannels; ++k) {
      to[k] = static_cast<float>(samples[k]) / 32768.0f;
    }
    // The take's time line is the accompaniment's: its frame x goes with frame x.
    if (voice != nullptr) mixVoice(*voice, frame, n, to);
    i += n;
    wrote = true;
  }
  return wrote;
}

}  // namespace media
