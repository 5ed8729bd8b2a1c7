#pragma once

// A TCP proxy between a test's client and a server (the throwaway
// PostgreSQL), on 127.0.0.1 and a port the system picks, that can be told to
// let the network fail as a real one does: nothing goes through and nothing
// is closed (a cable pulled, a firewall that drops packets), for every
// connection or from a given moment of one connection on.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vireo::test {

class TcpProxy {
 public:
  // What a link does with the bytes it is given.
  enum class Fault {
    None,         // forwards both ways
    DropAll,      // forwards nothing either way: the link died, the server still thinks it is there
    LoseAnswers,  // forwards what the client sends, drops what the server answers
  };

  // Forwards to `port` on 127.0.0.1. Port() is 0 when it cannot listen.
  explicit TcpProxy(int port) : target_(port) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 16) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~TcpProxy() {
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::unique_ptr<Link>> links;
    {
      std::lock_guard lock(mutex_);
      links.swap(links_);
    }
    for (auto& link : links) {
      if (link->thread.joinable()) link->thread.join();
    }
    if (listener_ >= 0) close(listener_);
  }
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int Port() const { return port_; }

  // Every connection, those open and those to come, black-holed (or not).
  void BlackHole(bool on) { blackHole_ = on; }

  // The first connection whose client then sends `text` (in one read) gets
  // `fault` from that read on, that read included; other connections, and
  // new ones, go on as before.
  void FaultOnClientText(const std::string& text, Fault fault) {
    std::lock_guard lock(mutex_);
    trigger_ = text;
    triggerFault_ = fault;
  }
  // Whether a connection met that text.
  bool Triggered() const { return triggered_; }

 private:
  struct Link {
    int client = -1;
    int server = -1;
    std::atomic<Fault> fault{Fault::None};
    std::thread thread;
  };

  void Accept() {
    while (!stopping_) {
      pollfd wait{listener_, POLLIN, 0};
      if (poll(&wait, 1, 100) <= 0) continue;
      const int client = accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      const int server = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<std::uint16_t>(target_));
      if (server < 0 || connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(client);
        if (server >= 0) close(server);
        continue;
      }
      auto link = std::make_unique<Link>();
      link->client = client;
      link->server = server;
      Link* raw = link.get();
      std::lock_guard lock(mutex_);
      link->thread = std::thread([this, raw] { Forward(*raw); });
      links_.push_back(std::move(link));
    }
  }

  void Forward(Link& link) {
    char buffer[65536];
    while (!stopping_) {
      pollfd wait[2] = {{link.client, POLLIN, 0}, {link.server, POLLIN, 0}};
      if (poll(wait, 2, 100) <= 0) continue;
      bool ended = false;
      for (int side = 0; side < 2 && !ended; ++side) {
        if ((wait[side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t got = read(wait[side].fd, buffer, sizeof buffer);
        if (got <= 0) {
          ended = true;
          break;
        }
        if (side == 0) {
          std::lock_guard lock(mutex_);
          if (!trigger_.empty() &&
              std::search(buffer, buffer + got, trigger_.begin(), trigger_.end()) != buffer + got) {
            link.fault = triggerFault_;
            trigger_.clear();
            triggered_ = true;
          }
        }
        const Fault fault = blackHole_ ? Fault::DropAll : link.fault.load();
        const bool drop = fault == Fault::DropAll || (fault == Fault::LoseAnswers && side == 1);
        if (drop) continue;
        const int to = side == 0 ? link.server : link.client;
        for (ssize_t sent = 0; sent < got;) {
          const ssize_t n = write(to, buffer + sent, static_cast<std::size_t>(got - sent));
          if (n <= 0) {
            ended = true;
            break;
          }
          sent += n;
        }
      }
      if (ended) break;
    }
    close(link.client);
    close(link.server);
  }

  int target_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> blackHole_{false};
  std::atomic<bool> triggered_{false};
  std::mutex mutex_;
  std::string trigger_;
  Fault triggerFault_ = Fault::None;
  std::vector<std::unique_ptr<Link>> links_;
  std::thread acceptor_;
};

}  // namespace vireo::test
