#include "audio/simulated_device.h"

#include <algorithm>
#include <cmath>

namespace audio {

SimulatedDevice::SimulatedDevice(SimulatedDeviceConfig config) : config_(std::move(config)) {
  heard_.assign(static_cast<size_t>(config_.outputDelay * kPlaybackChannels), 0.0f);
}

void SimulatedDevice::setRenderer(PlaybackRenderer* renderer) { renderer_ = renderer; }

void SimulatedDevice::setCaptureListener(CaptureListener* listener) { listener_ = listener; }

void SimulatedDevice::discardQueuedPlayback() {
  if (!config_.keepHeard) return;
  // What was queued is not heard. As a server's flush does, the renderer is asked again for the
  // whole time it covered (from now on), in blocks of the usual size, the last one shorter.
  std::fill(heard_.begin() + now_ * kPlaybackChannels, heard_.end(), 0.0f);
  if (renderer_ == nullptr) return;
  const ClockTime end = now_ + config_.outputDelay;
  for (ClockTime at = now_; at < end; at += config_.blockFrames) {
    const Frames n = std::min(config_.blockFrames, end - at);
    renderBuffer_.assign(static_cast<size_t>(n * kPlaybackChannels), 0.0f);
    renderer_->render(renderBuffer_.data(), n, at);
    std::copy(renderBuffer_.begin(), renderBuffer_.end(), heard_.begin() + at * kPlaybackChannels);
  }
}

void SimulatedDevice::setStreamsWanted(StreamUser user, bool wanted) {
  bool& slot = wanted_[static_cast<int>(user)];
  if (slot != wanted) ++wantChanges_;
  slot = wanted;
}

std::optional<double> SimulatedDevice::correction(const DevicePair& pair) const {
  const auto found = corrections_.find(pair);
  if (found == corrections_.end()) return std::nullopt;
  return found->second;
}

std::string SimulatedDevice::setCorrection(const DevicePair& pair, std::optional<double> frames) {
  if (frames) {
    corrections_[pair] = *frames;
  } else {
    corrections_.erase(pair);
  }
  return {};
}

void SimulatedDevice::holdBackCapture(bool heldBack) {
  captureHeldBack_ = heldBack;
  if (heldBack) return;
  for (const HeldBlock& block : heldBack_) {
    if (listener_ != nullptr) {
      listener_->captured(block.samples.data(),
                          static_cast<Frames>(block.samples.size()) / kCaptureChannels,
                          block.inputTime);
    }
  }
  heldBack_.clear();
}

void SimulatedDevice::advance(Frames frames) {
  if (held_) return;
  // Blocks keep their size: the clock runs on to the first block boundary at or past what all
  // the calls so far asked for, so that it never drifts from their sum by a block or more.
  asked_ += frames;
  while (now_ < asked_) {
    renderBlock();
    now_ += config_.blockFrames;
    deliverCapture();
  }
}

void SimulatedDevice::renderBlock() {
  const Frames n = config_.blockFrames;
  const ClockTime heardAt = now_ + config_.outputDelay;
  renderBuffer_.assign(static_cast<size_t>(n * kPlaybackChannels), 0.0f);
  if (xrunBlocks_ > 0) {
    --xrunBlocks_;
  } else if (renderer_ != nullptr) {
    renderer_->render(renderBuffer_.data(), n, heardAt);
  }
  if (!config_.keepHeard) return;
  heard_.resize(static_cast<size_t>((heardAt + n) * kPlaybackChannels), 0.0f);
  std::copy(renderBuffer_.begin(), renderBuffer_.end(),
            heard_.begin() + heardAt * kPlaybackChannels);
}

double SimulatedDevice::captureFrameTime(Frames captureFrame) const {
  return static_cast<double>(captureFrame) / (1.0 + config_.inputPpm * 1e-6);
}

float SimulatedDevice::heardChannel(double clockTime, int channel) const {
  const auto frameAt = [this, channel](Frames t) {
    if (t < 0 || (t + 1) * kPlaybackChannels > static_cast<Frames>(heard_.size())) return 0.0f;
    return heard_[t * kPlaybackChannels + channel];
  };
  const double floorTime = std::floor(clockTime);
  const auto t = static_cast<Frames>(floorTime);
  const auto fraction = static_cast<float>(clockTime - floorTime);
  if (fraction == 0.0f) return frameAt(t);
  return frameAt(t) * (1.0f - fraction) + frameAt(t + 1) * fraction;
}

float SimulatedDevice::microphone(double clockTime, int channel) const {
  if (config_.channelMicrophone) return config_.channelMicrophone(clockTime, channel);
  if (config_.microphone) return config_.microphone(clockTime);
  return heardChannel(clockTime, channel % kPlaybackChannels);
}

void SimulatedDevice::deliverCapture() {
  const Frames n = config_.blockFrames;
  // A capture block is delivered once its last frame has reached the input and the input
  // delay has passed.
  while (captureFrameTime(capturedFrames_ + n) + config_.inputDelay <= static_cast<double>(now_)) {
    const Frames applied = LatencyCalibration::appliedFrames(correction(config_.pair));
    const ClockTime stamp = std::llround(captureFrameTime(capturedFrames_)) - applied;
    // A correction made larger moves input times back over what was delivered: that part goes.
    overlap_ += std::max<Frames>(0, applied - lastApplied_);
    lastApplied_ = applied;
    captureBuffer_.resize(static_cast<size_t>(n * kCaptureChannels));
    for (Frames i = 0; i < n; ++i) {
      const double t = captureFrameTime(capturedFrames_ + i);
      for (int c = 0; c < kCaptureChannels; ++c) {
        captureBuffer_[i * kCaptureChannels + c] =
            microphone(t - static_cast<double>(config_.unreportedDelay), c);
      }
    }
    capturedFrames_ += n;
    const Frames skip = std::min(overlap_, n);
    overlap_ -= skip;
    const ClockTime inputTime = stamp + skip;
    const float* first = captureBuffer_.data() + skip * kCaptureChannels;
    const float* end = captureBuffer_.data() + captureBuffer_.size();
    if (droppedBlocks_ > 0) {
      --droppedBlocks_;
    } else if (skip == n) {
      continue;
    } else if (captureHeldBack_) {
      heldBack_.push_back({std::vector<float>(first, end), inputTime});
    } else if (listener_ != nullptr) {
      listener_->captured(first, n - skip, inputTime);
    }
  }
}

}  // namespace audio
