#pragma once

// A live page: a small HTTP server on its own thread that shows a
// PageSource (web/PageSource.h) in a browser, as one JSON document (/status)
// and as a stream of them (/events, Server-Sent Events), with the page's own
// files and routes. The station's page (a StationWatch: web/PageFiles.h) and
// the line's page (web/LinePage.h) are served by it alike: the same token,
// Host rule, limits and headers.
//
// The source never calls it: one thread of the server waits on the
// source's revision and pulls its document; another (the network's) sends
// the latest one to every stream. Each write is asynchronous and each stream
// holds at most the view being sent and the newest one after it, so a slow
// or stalled viewer holds up nothing: it skips views, and one whose write
// has not gone out after WriteTimeout is dropped. Read-only: GET and HEAD,
// anything else 405.
//
// No stranger can take the page away: a connection that has not yet shown
// the token (on loopback: made a request that passes the Host rule) is a
// stranger, with HeaderTimeout for its request line and headers and a small
// allowance of its own (MaxStrangers: a newcomer beyond it pushes out the
// oldest stranger with a 503); the viewers' MaxConnections go to those that
// have shown it, and one more is told 503 with Retry-After at once. Every
// 400, 401, 405 and 421 closes its connection.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "station/StationView.h"
#include "web/PageSource.h"

namespace vireo::web {

struct PageSettings {
  std::string Address = "127.0.0.1";  // the address to listen on
  unsigned short Port = 0;            // 0: one the system picks (tests)
  // Needed by every request when not empty (PageToken.h): set it for an
  // address other than loopback.
  std::string Token;
  std::size_t MaxConnections = 32;  // viewers: connections that have shown the token
  std::size_t MaxStrangers = 8;     // connections that have not, yet
  // A write, or bytes handed to the system for a stream, not gone out in
  // this time: the viewer is dropped.
  std::chrono::milliseconds WriteTimeout{5000};
  // A stream with more than this (or two views) waiting in the system's send
  // queue is dropped at once, however much room the queue still has.
  std::size_t MaxQueuedBytes = 1024 * 1024;
  std::chrono::milliseconds HeaderTimeout{3000};  // a stranger's request line and headers
  std::chrono::milliseconds ReadTimeout{30000};   // a viewer's next request, from the last answer
  std::chrono::milliseconds Heartbeat{15000};     // a comment on an idle stream
  std::chrono::milliseconds MinEventGap{100};     // views closer than this are coalesced
  // A page's own route (PageSource::Route) that has not answered in this
  // time is answered 503 (the line's database does not answer).
  std::chrono::milliseconds AnswerTimeout{10000};
  // How often the time-outs are looked at; they are measured with Now.
  std::chrono::milliseconds Sweep{250};
  // The clock of every time-out (the system's steady clock when empty): a
  // test moves it on instead of waiting.
  std::function<std::chrono::steady_clock::time_point()> Now;
};

class PageServer {
 public:
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // Listens on settings.Address:Port, before anything of the station has
  // begun; nullptr and why (`error`: "127.0.0.1:8080 is in use by another
  // program") when it cannot.
  static std::unique_ptr<PageServer> Listen(const PageSettings& settings, std::string& error);

  // Begins answering, with `source`'s page; `source` outlives the server (or
  // its Stop()).
  void Serve(PageSource& source);
  // The station's page, with `watch`'s views; `watch` outlives the server.
  void Serve(const station::StationWatch& watch);

  // Sends every stream the last view (the station's end) and gives the
  // viewers a moment to receive it, then closes every connection.
  void Stop();

  // The port listened on, and the page's address to open (with the token
  // when one is needed).
  unsigned short Port() const;
  std::string Url() const;

  // The connections open now (every kind), and the strangers among them,
  // for the tests.
  std::size_t Connections() const;
  std::size_t Strangers() const;

  class Impl;

 private:
  explicit PageServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<PageSource> ownSource_;  // the station's, made by Serve(watch)
};

// The station's page as a PageSource: `watch`'s views as StationJson, the
// files of web/PageFiles.h.
std::unique_ptr<PageSource> StationPageSource(const station::StationWatch& watch);

}  // namespace vireo::web
