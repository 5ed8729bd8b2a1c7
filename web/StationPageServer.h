#pragma once

// The station's live page: a small HTTP server on its own thread that shows
// a StationWatch in a browser (web/PageFiles.h), as one JSON document
// (/status) and as a stream of them (/events, Server-Sent Events).
//
// The station never calls it: one thread of the server waits on the
// station's revision and pulls its view; another (the network's) sends the
// latest view to every stream. Each write is asynchronous and each stream
// holds at most the view being sent and the newest one after it, so a slow
// or stalled viewer holds up nothing: it skips views, and one whose write
// has not finished after WriteTimeout is dropped. Read-only: GET and HEAD,
// anything else 405.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "station/StationView.h"

namespace vireo::web {

struct PageSettings {
  std::string Address = "127.0.0.1";  // the address to listen on
  unsigned short Port = 0;            // 0: one the system picks (tests)
  // Needed by every request when not empty (PageToken.h): set it for an
  // address other than loopback.
  std::string Token;
  std::size_t MaxConnections = 32;
  std::chrono::milliseconds WriteTimeout{5000};
  std::chrono::milliseconds ReadTimeout{30000};   // for a request to arrive whole
  std::chrono::milliseconds Heartbeat{15000};     // a comment on an idle stream
  std::chrono::milliseconds MinEventGap{100};     // views closer than this are coalesced
};

class StationPageServer {
 public:
  ~StationPageServer();
  StationPageServer(const StationPageServer&) = delete;
  StationPageServer& operator=(const StationPageServer&) = delete;

  // Listens on settings.Address:Port, before anything of the station has
  // begun; nullptr and why (`error`: "127.0.0.1:8080 is in use by another
  // program") when it cannot.
  static std::unique_ptr<StationPageServer> Listen(const PageSettings& settings, std::string& error);

  // Begins answering, with `watch`'s views; `watch` outlives the server (or
  // its Stop()).
  void Serve(const station::StationWatch& watch);

  // Sends every stream the last view (the station's end) and gives the
  // viewers a moment to receive it, then closes every connection.
  void Stop();

  // The port listened on, and the page's address to open (with the token
  // when one is needed).
  unsigned short Port() const;
  std::string Url() const;

  // The connections open now (every kind), for the tests.
  std::size_t Connections() const;

  class Impl;

 private:
  explicit StationPageServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vireo::web
