// A small HTTP server on 127.0.0.1 for the decoding tests: it serves files, or misbehaves as a
// dead or dripping server does. Every connection gets a thread of its own; all end with it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace media::testing {

class LoopbackHttpServer {
 public:
  LoopbackHttpServer();
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // A GET of `path` ("/a.wav") answers `body`. With `cutAfter`, the connection is closed after
  // that many bytes of the body, though the headers promise all of it.
  void serve(const std::string& path, std::string body,
             std::string contentType = "application/octet-stream",
             std::size_t cutAfter = std::string::npos);
  // Like serve(), but as a live stream: no length, so the client cannot seek.
  void serveLive(const std::string& path, std::string body, std::string contentType);
  // Every connection is accepted and then never answered.
  void beSilent() { silent_ = true; }
  // Every response is sent as `prefix` bytes at once and then one byte every `interval`.
  void drip(std::size_t prefix, std::chrono::milliseconds interval);
  // Every response is sent as `prefix` bytes at once, then nothing for `pause`, then the rest.
  void stall(std::size_t prefix, std::chrono::milliseconds pause);

  std::string url(const std::string& path) const;
  // Connections accepted so far, and those still open.
  int accepted() const { return accepted_.load(); }
  int open() const { return open_.load(); }
  // Waits until `count` connections were accepted, or `limit` passed.
  bool waitAccepted(int count, std::chrono::milliseconds limit) const;
  // Waits until every connection was closed by the client, or `limit` passed.
  bool waitAllClosed(std::chrono::milliseconds limit) const;

 private:
  struct Resource {
    std::string body;
    std::string contentType;
    std::size_t cutAfter;
    bool live = false;
  };

  void acceptLoop();
  void handle(int socket);
  // Reads the request line and headers; the path, or empty if the client left first.
  std::string readRequest(int socket);
  // Sends all of `bytes` unless the client leaves or the server stops; false then.
  bool sendAll(int socket, const char* bytes, std::size_t size);
  // Waits until the client closes or the server stops.
  void waitForClose(int socket);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> silent_{false};
  std::atomic<std::size_t> dripPrefix_{std::string::npos};
  std::atomic<std::chrono::milliseconds::rep> dripInterval_{0};
  std::atomic<std::size_t> stallPrefix_{std::string::npos};
  std::atomic<std::chrono::milliseconds::rep> stallPause_{0};
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
  mutable std::mutex mutex_;
  std::map<std::string, Resource> resources_;
  std::vector<std::thread> handlers_;
  std::thread acceptor_;
};

}  // namespace media::testing
