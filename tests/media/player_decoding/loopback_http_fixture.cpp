/*
 * Serves canned HTTP responses over real loopback sockets, with delays or early closes on request.
 * One thread accepts connections and starts a handler thread for each, which reads the request,
 * looks up its path and sends the response. The resource map is guarded by a mutex, while the
 * counters and misbehaviour settings are atomics. Socket waits are short polls, so the threads
 * notice the stop flag and the destructor can join them.
 */
#include "tests/media/player_decoding/loopback_http_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/support/wait_until.h"

namespace media::testing {

namespace {
constexpr int kPollMilliseconds = 10;

// Waits for `events` on `socket` for one short slice; true if they came.
bool ready(int socket, short events) {
  // Hang-ups and socket errors also make poll return a positive count, so true means the next call
  // won't block, not that data came. A failed poll reads as a timeout.
  pollfd entry{.fd = socket, .events = events};
  return poll(&entry, 1, kPollMilliseconds) > 0;
}
}  // namespace

LoopbackHttpServer::LoopbackHttpServer() {
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the system picks a free one; getsockname then reads it back for url().
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("cannot listen on the loopback");
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  // The flag must come first, or the joins would never return. The acceptor is joined before the
  // handlers because it alone adds to handlers_, which can then be walked without the lock.
  stopping_ = true;
  acceptor_.join();
  for (auto& handler : handlers_) handler.join();
  close(listener_);
}

void LoopbackHttpServer::serve(const std::string& path, std::string body, std::string contentType,
                               std::size_t cutAfter) {
  std::lock_guard lock(mutex_);
  resources_[path] = {std::move(body), std::move(contentType), cutAfter};
}

void LoopbackHttpServer::serveLive(const std::string& path, std::string body,
                                   std::string contentType) {
  std::lock_guard lock(mutex_);
  resources_[path] = {std::move(body), std::move(contentType), std::string::npos, true};
}

void LoopbackHttpServer::drip(std::size_t prefix, std::chrono::milliseconds interval) {
  // The interval is stored before the prefix, and handle() loads them the other way round, so a
  // handler that sees the new prefix also sees its interval. The prefix counts header bytes too.
  dripInterval_ = interval.count();
  dripPrefix_ = prefix;
}

void LoopbackHttpServer::stall(std::size_t prefix, std::chrono::milliseconds pause) {
  stallPause_ = pause.count();
  stallPrefix_ = prefix;
}

std::string LoopbackHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

bool LoopbackHttpServer::waitAccepted(int count, std::chrono::milliseconds limit) const {
  return test_support::waitUntil([&] { return accepted_ >= count; }, limit);
}

bool LoopbackHttpServer::waitAllClosed(std::chrono::milliseconds limit) const {
  // Also true before the first connection, so wait for waitAccepted() first.
  return test_support::waitUntil([&] { return open_ == 0; }, limit);
}

void LoopbackHttpServer::acceptLoop() {
  while (!stopping_) {
    if (!ready(listener_, POLLIN)) continue;
    const int socket = accept(listener_, nullptr, nullptr);
    if (socket < 0) continue;
    ++accepted_;
    ++open_;
    std::lock_guard lock(mutex_);
    handlers_.emplace_back([this, socket] {
      handle(socket);
      // Closed before the count drops, so open_ at 0 means the handlers' sockets are closed.
      close(socket);
      --open_;
    });
  }
}

void LoopbackHttpServer::handle(int socket) {
  if (silent_) return waitForClose(socket);
  const std::string path = readRequest(socket);
  if (path.empty()) return;
  Resource resource{"", "text/plain", std::string::npos};
  bool found = false;
  {
    // The resource is copied out so that a slow send doesn't hold the lock.
    std::lock_guard lock(mutex_);
    if (const auto it = resources_.find(path); it != resources_.end()) {
      resource = it->second;
      found = true;
    }
  }
  std::string head = found ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n";
  head += "Content-Type: " + resource.contentType + "\r\n";
  // The length is that of the whole body even when cutAfter shortens it: 1000 bytes cut after 100
  // still promise 1000.
  if (!resource.live) head += "Content-Length: " + std::to_string(resource.body.size()) + "\r\n";
  head += "Connection: close\r\n\r\n";
  const std::string response =
      head + resource.body.substr(0, std::min(resource.body.size(), resource.cutAfter));

  char peek;
  // The body is sent up to the stall, and after the pause the rest, as the drip says.
  std::size_t sent = 0;
  // Without a stall the prefix is npos, the minimum is the full size and the block is skipped.
  if (const std::size_t stallAt = std::min(stallPrefix_.load(), response.size());
      stallAt < response.size()) {
    if (!sendAll(socket, response.data(), stallAt)) return;
    sent = stallAt;
    // Peeking returns 0 once the client has closed, which ends the pause early.
    for (const auto until =
             std::chrono::steady_clock::now() + std::chrono::milliseconds(stallPause_.load());
         std::chrono::steady_clock::now() < until;)
      if (stopping_ || (ready(socket, POLLIN) && recv(socket, &peek, 1, MSG_PEEK) <= 0)) return;
  }
  // Never goes back before what the stall sent: with a stall at 300 and a drip prefix of 100,
  // dripping starts at byte 300. Without a drip this is the full size, so the rest goes at once.
  const std::size_t prefix = std::max(sent, std::min(dripPrefix_.load(), response.size()));
  if (!sendAll(socket, response.data() + sent, prefix - sent)) return;
  const std::chrono::milliseconds interval(dripInterval_.load());
  for (std::size_t at = prefix; at < response.size(); ++at) {
    for (const auto until = std::chrono::steady_clock::now() + interval;
         std::chrono::steady_clock::now() < until;)
      if (stopping_ || (ready(socket, POLLIN) && recv(socket, &peek, 1, MSG_PEEK) <= 0)) return;
    if (!sendAll(socket, response.data() + at, 1)) return;
  }
}

std::string LoopbackHttpServer::readRequest(int socket) {
  std::string request;
  while (!stopping_ && request.find("\r\n\r\n") == std::string::npos) {
    if (!ready(socket, POLLIN)) continue;
    char buffer[1024];
    const ssize_t n = recv(socket, buffer, sizeof buffer, 0);
    if (n <= 0) return {};
    request.append(buffer, static_cast<std::size_t>(n));
  }
  // "GET /path HTTP/1.1"
  const auto start = request.find(' ');
  // If no space was found, start + 1 wraps to 0 and this search finds none either.
  const auto end = request.find(' ', start + 1);
  if (start == std::string::npos || end == std::string::npos) return {};
  // For "GET /a.wav HTTP/1.1" the spaces are at 3 and 10, giving six characters from 4: "/a.wav".
  return request.substr(start + 1, end - start - 1);
}

bool LoopbackHttpServer::sendAll(int socket, const char* bytes, std::size_t size) {
  while (size > 0) {
    if (stopping_) return false;
    if (!ready(socket, POLLOUT)) continue;
    // MSG_NOSIGNAL turns a departed client into an error return instead of a SIGPIPE that would
    // end the test process. A send may take only part of the bytes, hence the loop.
    const ssize_t n = send(socket, bytes, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void LoopbackHttpServer::waitForClose(int socket) {
  char buffer[1024];
  while (!stopping_)
    if (ready(socket, POLLIN) && recv(socket, buffer, sizeof buffer, 0) <= 0) return;
}

}  // namespace media::testing
