/*
 * Connects to the PipeWire server, gathers what its "default" metadata says of the default sink
 * and source, and turns that into an answer or a reason in Chinese. The connection lives for one
 * question. Callbacks on the core, the registry and the metadata run inside the loop's iteration
 * on the asking thread and leave what they learn in plain fields, so no lock is needed. The loop
 * ends once they mark the question finished or broken, or when the time is up.
 */
#include "audio/pipewire_defaults.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/utils/json.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace audio {
namespace {

constexpr const char* kSinkKey = "default.audio.sink";
constexpr const char* kSourceKey = "default.audio.source";

// The node a default names: its value is a JSON object, {"name": "alsa_output..."}.
std::string namedNode(const char* value) {
  spa_json json;
  spa_json object;
  spa_json_init(&json, value, std::strlen(value));
  if (spa_json_enter_object(&json, &object) <= 0) return {};
  char key[64];
  char text[1024];
  // Strings are taken in pairs, a key and then its value. For {"name": "x"} the first read gives
  // "name" and the second "x", which is returned. A value that is not a string ends the search
  // with an empty name.
  while (spa_json_get_string(&object, key, sizeof key) > 0) {
    if (spa_json_get_string(&object, text, sizeof text) <= 0) break;
    if (std::strcmp(key, "name") == 0) return text;
  }
  return {};
}

// One question to the server, on a loop of our own that only this thread iterates: the
// registry's globals, then (once the "default" metadata is bound) its properties, each known to
// be complete when the round trip that follows it comes back.
class DefaultsQuestion {
 public:
  // A failure here throws nothing: it leaves context_ null, which ask() reports.
  DefaultsQuestion() {
    initPipeWire();
    loop_ = pw_loop_new(nullptr);
    if (loop_ != nullptr) context_ = pw_context_new(loop_, nullptr, 0);
  }
  ~DefaultsQuestion() {
    // Dependents go first: proxies live on the core, the core on the context, the context on the
    // loop. The null checks let a question that failed halfway be torn down too.
    if (metadata_ != nullptr) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(metadata_));
    if (registry_ != nullptr) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    if (core_ != nullptr) pw_core_disconnect(core_);
    if (context_ != nullptr) pw_context_destroy(context_);
    if (loop_ != nullptr) pw_loop_destroy(loop_);
  }
  DefaultsQuestion(const DefaultsQuestion&) = delete;
  DefaultsQuestion& operator=(const DefaultsQuestion&) = delete;

  // Once per object: the flags and the pending sync are not reset for a second question.
  PipeWireDefaults ask(std::chrono::milliseconds timeout) {
    PipeWireDefaults answer;
    if (context_ == nullptr) {
      answer.reason = "无法连接 PipeWire：无法创建上下文";
      return answer;
    }
    pw_loop_enter(loop_);
    core_ = pw_context_connect(context_, nullptr, 0);
    if (core_ == nullptr) {
      answer.reason = std::string("无法连接 PipeWire：") + std::strerror(errno);
      pw_loop_leave(loop_);
      return answer;
    }
    // The event tables are members because a listener keeps a pointer to its table, not a copy.
    coreEvents_.version = PW_VERSION_CORE_EVENTS;
    coreEvents_.done = [](void* self, std::uint32_t id, int seq) {
      auto* question = static_cast<DefaultsQuestion*>(self);
      // Only the answer to the latest sync counts; its number is the one pw_core_sync returned.
      if (id == PW_ID_CORE && seq == question->pendingSync_) question->roundTripDone();
    };
    coreEvents_.error = [](void* self, std::uint32_t id, int, int, const char*) {
      if (id == PW_ID_CORE) static_cast<DefaultsQuestion*>(self)->broken_ = true;
    };
    pw_core_add_listener(core_, &coreListener_, &coreEvents_, this);

    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    registryEvents_.version = PW_VERSION_REGISTRY_EVENTS;
    registryEvents_.global = [](void* self, std::uint32_t id, std::uint32_t, const char* type,
                                std::uint32_t, const spa_dict* props) {
      static_cast<DefaultsQuestion*>(self)->global(id, type, props);
    };
    pw_registry_add_listener(registry_, &registryListener_, &registryEvents_, this);
    // Sent after the registry request, so its answer comes behind the listing of the globals.
    pendingSync_ = pw_core_sync(core_, PW_ID_CORE, 0);

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!finished_ && !broken_) {
      // Worked out anew on each pass, so a run of events cannot stretch the wait: with a timeout
      // of 1000 ms and 400 ms gone, the next pass waits at most 600.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      if (pw_loop_iterate(loop_, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    }
    pw_loop_leave(loop_);

    // A connection that was made but timed out does not count as an answer, though names that had
    // already arrived are still copied below.
    answer.answers = finished_;
    answer.playAndRecord = finished_ && hasSink_ && hasSource_;
    answer.sink = sink_;
    answer.source = source_;
    // The more basic cause is tested first: without the metadata both sink and source are missing
    // too, and the devices would be blamed.
    if (broken_) {
      answer.reason = "PipeWire 服务器断开了连接";
    } else if (!finished_) {
      answer.reason = "PipeWire 没有及时回答（超时）";
    } else if (!metadataFound_) {
      answer.reason = "PipeWire 没有会话管理器，不能放音和录音";
    } else if (!hasSink_ || !hasSource_) {
      answer.reason = !hasSink_ && !hasSource_ ? "PipeWire 没有放音和录音设备"
                      : !hasSink_              ? "PipeWire 没有放音设备"
                                               : "PipeWire 没有录音设备";
    }
    return answer;
  }

 private:
  void global(std::uint32_t id, const char* type, const spa_dict* props) {
    // The first metadata bound is kept; later globals are passed over.
    if (metadata_ != nullptr || std::strcmp(type, PW_TYPE_INTERFACE_Metadata) != 0) return;
    const char* name = props != nullptr ? spa_dict_lookup(props, PW_KEY_METADATA_NAME) : nullptr;
    if (name == nullptr || std::strcmp(name, "default") != 0) return;
    metadataFound_ = true;
    metadata_ = static_cast<pw_metadata*>(
        pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
    if (metadata_ == nullptr) return;
    metadataEvents_.version = PW_VERSION_METADATA_EVENTS;
    metadataEvents_.property = [](void* self, std::uint32_t subject, const char* key,
                                  const char*, const char* value) {
      auto* question = static_cast<DefaultsQuestion*>(self);
      if (subject != PW_ID_CORE || key == nullptr) return 0;
      // A default that was cleared comes with no value and resets its flag, so the last event
      // decides. The flag rests on the value being there, not on a name being found in it.
      const bool named = value != nullptr && *value != '\0';
      if (std::strcmp(key, kSinkKey) == 0) {
        question->hasSink_ = named;
        question->sink_ = named ? namedNode(value) : std::string();
      }
      if (std::strcmp(key, kSourceKey) == 0) {
        question->hasSource_ = named;
        question->source_ = named ? namedNode(value) : std::string();
      }
      return 0;
    };
    pw_metadata_add_listener(metadata_, &metadataListener_, &metadataEvents_, this);
  }

  // The registry's first round trip lists every global; a metadata bound meanwhile sends its
  // properties before the answer to one more.
  void roundTripDone() {
    // With metadata bound, the first answer sends a second sync and only the second finishes; with
    // none, the first finishes at once.
    if (metadata_ != nullptr && !metadataSynced_) {
      metadataSynced_ = true;
      pendingSync_ = pw_core_sync(core_, PW_ID_CORE, pendingSync_);
      return;
    }
    finished_ = true;
  }

  pw_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_registry* registry_ = nullptr;
  pw_metadata* metadata_ = nullptr;
  spa_hook coreListener_{};
  spa_hook registryListener_{};
  spa_hook metadataListener_{};
  pw_core_events coreEvents_{};
  pw_registry_events registryEvents_{};
  pw_metadata_events metadataEvents_{};
  int pendingSync_ = -1;
  bool metadataFound_ = false;
  bool metadataSynced_ = false;
  bool hasSink_ = false;
  bool hasSource_ = false;
  std::string sink_;
  std::string source_;
  bool finished_ = false;
  bool broken_ = false;
};

}  // namespace

void initPipeWire() {
  static std::once_flag once;
  // A thread that comes while another is still in pw_init waits here until it is done.
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

PipeWireDefaults askPipeWireDefaults(std::chrono::milliseconds timeout) {
  DefaultsQuestion question;
  return question.ask(timeout);
}

}  // namespace audio
