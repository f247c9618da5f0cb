#include "media/player/media_player.h"

#include <algorithm>

#include "media/player/media_address.h"
#include "media/player/player_widget.h"
#include "media/player/volume.h"
#include "media/recorder_position.h"
#include "media/take_view.h"
#include "media/whole_milliseconds.h"

namespace media {

using audio::ClockTime;
using audio::Frames;
using audio::kFramesPerMillisecond;

MediaPlayer::MediaPlayer(audio::Device& device, DecoderOptions options)
    : device_(device), options_(options), transport_(gainForVolume(50)) {
  device_.setRenderer(&transport_);
}

MediaPlayer::~MediaPlayer() {
  wantStreams(false);
  device_.setRenderer(nullptr);
  delete widget_.data();
  decoder_.reset();
}

void MediaPlayer::setURL(std::string_view url) {
  url_ = url;
  if (notes_ != nullptr) notes_->setAccompaniment(url_);
  playingFromFace_ = false;
  transport_.setVoice(nullptr);
  shownAddress_ = url_.empty() ? std::string() : resolveMediaAddress(url_).shown;
  std::shared_ptr<DecodedAudio> next = url_.empty() ? nullptr : std::make_shared<DecodedAudio>();
  const bool wasRunning = transport_.running(device_.now());
  transport_.setSource(next);  // halts at 0; the old audio is no longer read once it returns
  if (wasRunning) device_.discardQueuedPlayback();
  wantStreams(false);
  decoder_.reset();  // cancels and joins the old decoding
  audio_ = std::move(next);
  if (audio_ != nullptr) {
    decoder_ = std::make_unique<Decoder>(url_, audio_, options_);
    if (autoStart_) {
      // An automatic start has no take to keep time with: it waits for the first frames.
      wantStreams(true);
      transport_.runOnceDecoded(0, device_.now() + device_.outputDelay());
    }
  }
  showOnFace();
}

void MediaPlayer::setTakeView(const TakeView* view) {
  takeView_ = view;
  showOnFace();
}

void MediaPlayer::setEnabled(bool enabled) {
  enabled_ = enabled;
  if (widget_ != nullptr) widget_->setControlsEnabled(enabled);
}

QWidget* MediaPlayer::widget() {
  if (widget_ == nullptr) {
    widget_ = new PlayerWidget(*this);
    widget_->setControlsEnabled(enabled_);
  }
  return widget_.data();
}

void MediaPlayer::play() {
  // The window's starts never mix the take in: while re-singing, the singer hears the
  // accompaniment alone.
  playingFromFace_ = false;
  transport_.setVoice(nullptr);
  start();
}

std::shared_ptr<const TakeFrames> MediaPlayer::voiceToMix() const {
  if (takeView_ == nullptr || !takeView_->takeOpen() || takeView_->takeRecording()) return nullptr;
  return takeView_->takeFrames();
}

void MediaPlayer::playFromFace(bool withVoice) {
  if (audio_ == nullptr) return;
  playingFromFace_ = true;
  transport_.setVoice(withVoice ? voiceToMix() : nullptr);
  start();
}

void MediaPlayer::setVoiceMixed(bool withVoice) {
  if (!playingFromFace_ || !playing()) return;
  transport_.setVoice(withVoice ? voiceToMix() : nullptr);
}

void MediaPlayer::start() {
  if (audio_ == nullptr) return;
  const ClockTime now = device_.now();
  // An automatic start still waiting for its first frames keeps time from now on, as any play.
  if (transport_.running(now) && !transport_.waitsToStart()) return;
  wantStreams(true);
  const Frames delay = device_.outputDelay();
  transport_.run(transport_.position(now), now + delay);
  showOnFace();
}

void MediaPlayer::pause() {
  playingFromFace_ = false;
  const ClockTime now = device_.now();
  if (transport_.running(now)) {
    const Frames rest = restingFrame(transport_.position(now));
    transport_.halt(rest, Transport::RunEnd{rest, now});
    device_.discardQueuedPlayback();
  }
  wantStreams(false);  // also after the end was heard, when nothing is left to halt
  showOnFace();
}

void MediaPlayer::stop() {
  playingFromFace_ = false;
  wantStreams(false);
  if (audio_ == nullptr) return;
  const ClockTime now = device_.now();
  const bool wasRunning = transport_.running(now);
  // The run ends where a pause would have left it, as the take's pass does.
  transport_.halt(0, Transport::RunEnd{restingFrame(transport_.position(now)), now});
  if (wasRunning) device_.discardQueuedPlayback();
  showOnFace();
}

double MediaPlayer::currentPosition() const {
  // While playing, the resting place a pause would give, by the same rounding: at one instant,
  // the position a handler reads and the one a pause then leaves are the same number. At rest
  // the position already is one.
  const ClockTime now = device_.now();
  const Frames position = transport_.position(now);
  const Frames read = transport_.running(now) ? restingFrame(position) : position;
  return static_cast<double>(read) / static_cast<double>(audio::kRate);
}

void MediaPlayer::setCurrentPosition(double seconds) {
  if (audio_ == nullptr) return;
  const Frames frame =
      restingFrame(std::max<Frames>(0, toRecorderPosition(seconds)) * kFramesPerMillisecond);
  const ClockTime now = device_.now();
  if (transport_.running(now)) {
    transport_.run(frame, now + device_.outputDelay(),
                   Transport::RunEnd{restingFrame(transport_.position(now)), now});
    device_.discardQueuedPlayback();
  } else {
    transport_.halt(frame);
  }
  showOnFace();
}

void MediaPlayer::setVolume(int volume) {
  volume_ = std::clamp(volume, 0, 100);
  transport_.setGain(gainForVolume(volume_));
}

Frames MediaPlayer::positionFrames() const { return transport_.position(device_.now()); }

bool MediaPlayer::playing() const { return transport_.running(device_.now()); }

bool MediaPlayer::waitingForData() const { return transport_.starved(device_.now()); }

void MediaPlayer::wantStreams(bool wanted) {
  if (wanted == streamsWanted_) return;
  streamsWanted_ = wanted;
  device_.setStreamsWanted(audio::StreamUser::kPlayer, wanted);
}

void MediaPlayer::showOnFace() {
  if (widget_ != nullptr) widget_->refresh();
}

Frames MediaPlayer::restingFrame(Frames frame) const {
  const Frames grid = static_cast<Frames>(nearestWholeMillisecond(static_cast<double>(frame) /
                                                                  kFramesPerMillisecond)) *
                      kFramesPerMillisecond;
  if (audio_ != nullptr && audio_->finished()) return std::min(grid, audio_->available());
  return grid;
}

}  // namespace media
