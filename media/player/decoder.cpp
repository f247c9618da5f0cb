#include "media/player/decoder.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>

#include "media/player/decoding_session.h"
#include "media/player/media_address.h"

namespace media {

struct Decoder::Job {
  MediaAddress address;
  std::shared_ptr<DecodedAudio> audio;
  DecoderOptions options;
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;  // under mutex
};

Decoder::Decoder(std::string address, std::shared_ptr<DecodedAudio> audio, DecoderOptions options)
    : job_(std::make_shared<Job>()) {
  static std::once_flag networkReady;
  std::call_once(networkReady, [] {
    DecodingSession::keepFfmpegLogToSessions();
    avformat_network_init();
  });
  // Resolved here, on the UI thread, so a relative path means the folder current now.
  job_->address = resolveMediaAddress(address);
  job_->audio = std::move(audio);
  job_->options = options;
  thread_ = std::thread([job = job_] {
    pthread_setname_np(pthread_self(), "decoder");
    {
      DecodingSession session(job->address, *job->audio, job->options.networkTimeout,
                              job->cancelled);
      session.run();
    }
    std::lock_guard lock(job->mutex);
    job->done = true;
    job->ended.notify_all();
  });
}

Decoder::~Decoder() {
  job_->cancelled.store(true, std::memory_order_relaxed);
  std::unique_lock lock(job_->mutex);
  if (job_->ended.wait_for(lock, kJoinWait, [this] { return job_->done; })) {
    lock.unlock();
    thread_.join();
  } else {
    // Only a system call that polls nothing can hold the thread this long: a host name lookup
    // (getaddrinfo) on a dead name server. The window must not wait for it; the thread owns
    // its job and ends by itself as soon as the lookup returns and sees the cancellation.
    lock.unlock();
    thread_.detach();
  }
}

const std::shared_ptr<DecodedAudio>& Decoder::audio() const { return job_->audio; }

}  // namespace media
