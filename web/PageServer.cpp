// Boost 1.74's Asio uses std::exchange and friends without including
// <utility> itself, which C++20's headers no longer bring in by chance.
#include <utility>

#include "web/PageServer.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#ifdef __linux__
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

#include "web/PageFiles.h"
#include "web/PageToken.h"
#include "web/StationJson.h"
#include "web/PageSource.h"

namespace vireo::web {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// A request is a request line and headers: nothing of this page takes a body.
constexpr std::uint32_t kHeaderLimit = 8 * 1024;
constexpr std::uint64_t kBodyLimit = 4 * 1024;
// What a connection may have read and not yet parsed: one request whole and
// the start of the next (pipelined requests wait in the socket).
constexpr std::size_t kBufferLimit = kHeaderLimit + kBodyLimit + 4 * 1024;
// How long Stop() lets the streams take the station's last view.
constexpr auto kLastViewGrace = std::chrono::milliseconds(1000);
// After a last answer, what the viewer still sends is read and thrown away
// for this long (at most kLingerBytes), so that its system does not discard
// the answer on a reset.
constexpr auto kLinger = std::chrono::milliseconds(1000);
constexpr std::size_t kLingerBytes = 8 * 1024;
// A failed accept (no descriptor left) is tried again after this.
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);
// Where the system cannot say how much of a stream waits in its send queue,
// the queue is this small, so that a stalled write waits (and times out)
// instead of the system taking minutes of views.
[[maybe_unused]] constexpr int kStreamSendBuffer = 64 * 1024;

using Clock = std::chrono::steady_clock;

// The bytes handed to the system for `socket` that have not yet gone out
// (not yet taken by the viewer's side); nothing where it cannot say.
std::optional<std::size_t> QueuedBytes(tcp::socket& socket) {
#ifdef __linux__
  int queued = 0;
  if (::ioctl(socket.native_handle(), SIOCOUTQ, &queued) == 0 && queued >= 0) return static_cast<std::size_t>(queued);
#else
  (void)socket;
#endif
  return std::nullopt;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithNoCase(std::string_view text, std::string_view start) {
  if (text.size() < start.size()) return false;
  for (std::size_t i = 0; i < start.size(); ++i)
    if (Lower(text[i]) != Lower(start[i])) return false;
  return true;
}

std::string LowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = Lower(c);
  return lower;
}

// A request's target: "/status?token=..." (origin form) or
// "http://127.0.0.1:8080/status?token=..." (absolute form, whose authority
// stands for the Host header).
struct RequestTarget {
  std::string PathAndQuery;
  std::optional<std::string> Authority;
};

RequestTarget ParseTarget(std::string_view target) {
  RequestTarget parsed;
  constexpr std::string_view kScheme = "http://";
  if (!StartsWithNoCase(target, kScheme)) {
    parsed.PathAndQuery = std::string(target);
    return parsed;
  }
  target.remove_prefix(kScheme.size());
  const std::size_t end = std::min(target.find('/'), target.find('?'));
  parsed.Authority = std::string(target.substr(0, end));
  const std::string_view rest = end == std::string_view::npos ? std::string_view() : target.substr(end);
  parsed.PathAndQuery = rest.empty() || rest.front() == '?' ? "/" + std::string(rest) : std::string(rest);
  return parsed;
}

std::string_view PathOf(std::string_view target) { return target.substr(0, target.find('?')); }

// The page's network thread gives way to the station's: however many
// connections strangers open and close, a port's thread that has a board
// to answer runs first.
void GiveWayToTheStation() {
#ifdef __linux__
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
#elif defined(_WIN32)
  ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
#endif
}

}  // namespace

class PageConnection;

class PageServer::Impl {
 public:
  explicit Impl(PageSettings settings)
      : settings_(std::move(settings)), acceptor_(io_), heartbeat_(io_), sweep_(io_), acceptRetry_(io_) {}

  bool Listen(std::string& error) {
    boost::system::error_code ec;
    const net::ip::address address = net::ip::make_address(settings_.Address, ec);
    const std::string where = settings_.Address + ":" + std::to_string(settings_.Port);
    if (ec) {
      error = "\"" + settings_.Address + "\" is not an IP address to listen on";
      return false;
    }
    const tcp::endpoint endpoint(address, settings_.Port);
    if (acceptor_.open(endpoint.protocol(), ec); ec) {
      error = "cannot listen on " + where + ": " + ec.message();
      return false;
    }
    // Not SO_REUSEADDR: on Windows it lets a second program take a port in use.
#ifndef _WIN32
    acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
    if (acceptor_.bind(endpoint, ec); ec) {
      error = ec == net::error::address_in_use ? where + " is in use by another program"
                                               : "cannot listen on " + where + ": " + ec.message();
      return false;
    }
    if (acceptor_.listen(net::socket_base::max_listen_connections, ec); ec) {
      error = "cannot listen on " + where + ": " + ec.message();
      return false;
    }
    port_ = acceptor_.local_endpoint(ec).port();
    if (!AddressNeedsToken(settings_.Address)) {
      // On the machine itself only the page's own names reach it: a page of
      // another site that a browser here opens under a name of its own
      // (DNS rebinding) gets nothing.
      const std::string port = ":" + std::to_string(port_);
      std::string own = address.to_string();
      if (address.is_v6()) own = "[" + own + "]";
      for (const std::string& name : {own, std::string("localhost"), std::string("[::1]")}) {
        ownHosts_.push_back(LowerCase(name) + port);
        if (port_ == 80) ownHosts_.push_back(LowerCase(name));
      }
    }
    return true;
  }

  void Serve(PageSource& source) {
    source_ = &source;
    owner_ = std::string(source.Owner());
    const PageSource::Document first = source.Now();
    latest_ = std::make_shared<const std::string>(first.Json);
    Accept();
    BeatLater();
    SweepLater();
    network_ = std::thread([this] {
      GiveWayToTheStation();
      io_.run();
    });
    watcher_ = std::thread([this, seen = first.Revision] { WatchSource(seen); });
  }

  void Stop();

  std::string Url() const {
    std::string host = settings_.Address;
    if (host == "0.0.0.0" || host == "::") {
      // Every network: the machine's name is what a screen elsewhere on the
      // line opens.
      boost::system::error_code ec;
      host = net::ip::host_name(ec);
      if (ec || host.empty()) host = "127.0.0.1";
    }
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    std::string url = "http://" + host + ":" + std::to_string(port_) + "/";
    if (!settings_.Token.empty()) url += "?token=" + settings_.Token;
    return url;
  }

  Clock::time_point Now() const { return settings_.Now ? settings_.Now() : Clock::now(); }

  // Whether a request naming `host` may be answered (on loopback: one of
  // the page's own names; elsewhere the token decides).
  bool HostAllowed(std::string_view host) const {
    if (ownHosts_.empty()) return true;
    const std::string lower = LowerCase(host);
    return std::find(ownHosts_.begin(), ownHosts_.end(), lower) != ownHosts_.end();
  }

  // The document now, made again at most every MinEventGap (and at once
  // when the source changed): a script asking for /status over and over
  // costs the station's lock no more than the page itself does.
  const std::string& StatusJson() {
    const Clock::time_point now = Clock::now();
    const std::uint64_t revision = source_->WaitForChange(statusRevision_, std::chrono::milliseconds(0));
    if (status_.empty() || revision != statusRevision_ || now - statusMade_ >= settings_.MinEventGap) {
      PageSource::Document document = source_->Now();
      status_ = std::move(document.Json);
      statusRevision_ = document.Revision;
      statusMade_ = now;
    }
    return status_;
  }

  // "The station's page ..." / "The line's page ...".
  std::string Whose() const { return "The " + owner_ + "'s"; }

  // Hands `work` to the network thread; nothing once the server has stopped
  // (a page's route that answers after the end).
  void Post(std::function<void()> work) {
    std::lock_guard lock(*postMutex_);
    if (*open_) net::post(io_, std::move(work));
  }

  // The network thread's side.
  void Broadcast(const std::shared_ptr<const std::string>& view);
  void Forget(PageConnection* connection);
  void AddStream(const std::shared_ptr<PageConnection>& connection);

  PageSettings settings_;
  // Before io_: the connections that io_'s handlers still hold at its end
  // count themselves out here.
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::size_t> strangers_{0};
  std::atomic<std::size_t> viewers_{0};
  std::atomic<std::size_t> sending_{0};  // writes under way
  net::io_context io_;
  tcp::acceptor acceptor_;
  net::steady_timer heartbeat_;
  net::steady_timer sweep_;
  net::steady_timer acceptRetry_;
  // Keeps the network thread running until Stop() has closed every stream.
  net::executor_work_guard<net::io_context::executor_type> work_{io_.get_executor()};
  PageSource* source_ = nullptr;
  std::string owner_ = "station";
  // Whether Post() may still hand work to io_: shared with the replies of
  // the page's routes, which may come after the server's end.
  std::shared_ptr<std::mutex> postMutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<bool> open_ = std::make_shared<bool>(true);
  unsigned short port_ = 0;
  std::vector<std::string> ownHosts_;  // lowercase; empty: any Host
  // The network thread's own: the newest view's JSON, every open connection
  // (oldest first) and the streams among them.
  std::shared_ptr<const std::string> latest_;
  std::vector<std::shared_ptr<PageConnection>> all_;
  std::vector<std::shared_ptr<PageConnection>> streams_;
  std::string status_;
  std::uint64_t statusRevision_ = 0;
  Clock::time_point statusMade_{};

 private:
  void Accept();
  void Admit(tcp::socket socket);
  void BeatLater();
  void SweepLater();
  void WatchSource(std::uint64_t seen);

  std::thread network_;
  std::thread watcher_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
};

// One viewer's connection: requests answered one after the other, until one
// asks for /events; from then on it only sends (and reads only to see the
// viewer leave).
class PageConnection : public std::enable_shared_from_this<PageConnection> {
 public:
  // A stranger has not yet shown the token (or, on loopback, made a request
  // the page answers); a viewer has; one leaving has had its last answer.
  enum class Role { Stranger, Viewer, Leaving };

  PageConnection(tcp::socket socket, PageServer::Impl& server)
      : socket_(std::move(socket)), server_(server), opened_(server.Now()) {
    ++server_.connections_;
    ++server_.strangers_;
  }
  ~PageConnection() {
    SetRole(Role::Leaving);
    if (!closed_) --server_.connections_;
    if (writing_) --server_.sending_;
  }

  void Start() { ReadRequest(); }

  Role RoleNow() const { return role_; }
  bool Writing() const { return writing_; }

  // A stream's newest view: sent at once, or after the write under way
  // (only the newest waits; older ones are skipped).
  void SendView(const std::shared_ptr<const std::string>& json) {
    if (!streaming_) return;
    pending_ = std::make_shared<const std::string>("data: " + *json + "\n\n");
    if (!writing_) WriteNext();
  }

  void SendHeartbeat() {
    if (!streaming_ || writing_ || pending_) return;
    pending_ = std::make_shared<const std::string>(": still here\n\n");
    WriteNext();
  }

  // A stranger pushed out by a newcomer: told 503 and closed.
  void PushOut() {
    if (role_ != Role::Stranger || closed_) return;
    SetRole(Role::Leaving);
    pushedOut_ = true;
    beast::error_code ignored;
    // The read under way ends (operation_aborted) and OnRequest answers.
    socket_.cancel(ignored);
  }

  // The time-outs, at `now` (the server's clock): a request that has not
  // come whole, a write that has not finished, a stream whose bytes wait in
  // the system's queue.
  void Sweep(Clock::time_point now) {
    if (closed_) return;
    if (reading_ && now >= readDeadline_) {
      Close();
    } else if (awaiting_ && now >= awaitDeadline_) {
      awaiting_ = false;
      Answer(http::status::service_unavailable, "text/plain; charset=utf-8",
             server_.Whose() + " page has no answer for this now: try again.\n", awaitHead_, awaitKeepAlive_);
    } else if (writing_ && now - writeStarted_ >= server_.settings_.WriteTimeout) {
      Close();
    } else if (streaming_ && !StreamKeepsUp(now)) {
      Close();
    }
  }

  // Also the server's, at its end.
  void Close() {
    if (closed_) return;
    closed_ = true;
    --server_.connections_;
    streaming_ = false;
    reading_ = false;
    pending_.reset();
    SetRole(Role::Leaving);
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    server_.Forget(this);
  }

 private:
  void SetRole(Role role) {
    if (role == role_) return;
    if (role_ == Role::Stranger) --server_.strangers_;
    if (role_ == Role::Viewer) --server_.viewers_;
    if (role == Role::Viewer) ++server_.viewers_;
    role_ = role;
  }

  void ReadRequest() {
    if (closed_) return;
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    reading_ = true;
    // A stranger has a few seconds for its request line and headers, from
    // its connection; a viewer its ReadTimeout from the last answer.
    readDeadline_ = role_ == Role::Stranger ? opened_ + server_.settings_.HeaderTimeout : nextRequestBy_;
    http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->reading_ = false;
      self->OnRequest(ec);
    });
  }

  void OnRequest(beast::error_code ec) {
    if (closed_) return;
    if (pushedOut_) {
      Refuse(http::status::service_unavailable, server_.Whose() + " page has too many connections now: try again.\n",
             false);
      return;
    }
    if (ec == http::error::end_of_stream || ec == net::error::operation_aborted || ec == net::error::eof ||
        ec == net::error::connection_reset) {
      Close();
      return;
    }
    if (ec) {
      // Not HTTP, or more than a page request needs.
      Refuse(http::status::bad_request, "Bad request.\n", false);
      return;
    }
    const http::request<http::string_body>& request = parser_->get();
    const bool head = request.method() == http::verb::head;
    if (request.method() != http::verb::get && !head) {
      Refuse(http::status::method_not_allowed, "This page is read-only: GET and HEAD only.\n", false);
      return;
    }
    const RequestTarget target = ParseTarget(std::string_view(request.target().data(), request.target().size()));
    const auto hostField = request[http::field::host];
    const std::string_view host = target.Authority ? std::string_view(*target.Authority)
                                                   : std::string_view(hostField.data(), hostField.size());
    if (!server_.HostAllowed(host)) {
      Refuse(http::status::misdirected_request,
             "This page answers only under its own address: http://localhost:" + std::to_string(server_.port_) +
                 "/\n",
             head);
      return;
    }
    if (!server_.settings_.Token.empty()) {
      const auto authorization = request[http::field::authorization];
      const std::string given =
          TokenOfRequest(target.PathAndQuery, std::string_view(authorization.data(), authorization.size()));
      if (!TokenMatches(given, server_.settings_.Token)) {
        Refuse(http::status::unauthorized,
               server_.Whose() + " token is needed: open the address that vireo-boot printed when it started.\n",
               head);
        return;
      }
    }
    if (role_ == Role::Stranger) {
      if (server_.viewers_.load() >= server_.settings_.MaxConnections) {
        Refuse(http::status::service_unavailable, server_.Whose() + " page has too many viewers now: try again.\n",
               head);
        return;
      }
      SetRole(Role::Viewer);
    }
    const bool keepAlive = request.keep_alive();
    const std::string_view path = PathOf(target.PathAndQuery);
    const std::string query = server_.settings_.Token.empty() ? std::string() : "?token=" + server_.settings_.Token;
    PageSource& source = *server_.source_;
    if (path == "/" || path == "/index.html") {
      Answer(http::status::ok, "text/html; charset=utf-8", source.Html(query), head, keepAlive);
    } else if (path == "/page.css") {
      Answer(http::status::ok, "text/css; charset=utf-8", std::string(source.Style()), head, keepAlive);
    } else if (path == "/page.js") {
      Answer(http::status::ok, "text/javascript; charset=utf-8", std::string(source.Script()), head, keepAlive);
    } else if (path == "/status") {
      Answer(http::status::ok, "application/json", server_.StatusJson(), head, keepAlive);
    } else if (path == "/events" && !head) {
      BeginStream();
    } else if (path == "/events") {
      Answer(http::status::ok, "text/event-stream", "", true, keepAlive);
    } else if (!AskSource(source, path, target.PathAndQuery, head, keepAlive)) {
      Answer(http::status::not_found, "text/plain; charset=utf-8", "No such page.\n", head, keepAlive);
    }
  }

  // A route of the page's own: answered when the page replies, or 503 after
  // AnswerTimeout; nothing else of this connection is read meanwhile.
  bool AskSource(PageSource& source, std::string_view path, std::string_view pathAndQuery, bool head,
                 bool keepAlive) {
    const std::size_t mark = pathAndQuery.find('?');
    const std::string_view query = mark == std::string_view::npos ? std::string_view() : pathAndQuery.substr(mark + 1);
    const std::uint64_t asked = ++asked_;
    awaiting_ = true;
    awaitDeadline_ = server_.Now() + server_.settings_.AnswerTimeout;
    awaitHead_ = head;
    awaitKeepAlive_ = keepAlive;
    std::weak_ptr<PageConnection> weak = weak_from_this();
    PageServer::Impl* server = &server_;
    // The server's mutex and flag, held by the reply: it may come after the
    // server's end, and then does nothing.
    auto postMutex = server_.postMutex_;
    auto open = server_.open_;
    const bool routed = source.Route(path, query, [weak, server, postMutex, open, asked](PageAnswer answer) {
      std::lock_guard lock(*postMutex);
      if (!*open) return;
      net::post(server->io_, [weak, asked, answer = std::move(answer)]() mutable {
        if (const std::shared_ptr<PageConnection> self = weak.lock()) self->Replied(asked, std::move(answer));
      });
    });
    if (!routed) awaiting_ = false;
    return routed;
  }

  void Replied(std::uint64_t asked, PageAnswer answer) {
    if (!awaiting_ || asked != asked_ || closed_) return;
    awaiting_ = false;
    Answer(static_cast<http::status>(answer.Status), answer.ContentType.c_str(), std::move(answer.Body), awaitHead_,
           awaitKeepAlive_);
  }

  template <typename Message>
  static void PutCommonFields(Message& message) {
    message.set(http::field::server, "vireo-boot");
    // Nothing from elsewhere, and no other site's page may frame this one.
    message.set("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'");
    message.set("X-Frame-Options", "DENY");
    message.set("X-Content-Type-Options", "nosniff");
    message.set(http::field::cache_control, "no-store");
    // The token may be in the page's address: it goes to no other site.
    message.set("Referrer-Policy", "no-referrer");
  }

  // An answer after which the connection closes.
  void Refuse(http::status status, std::string body, bool head) {
    SetRole(Role::Leaving);
    Answer(status, "text/plain; charset=utf-8", std::move(body), head, false);
  }

  void Answer(http::status status, const char* type, std::string body, bool head, bool keepAlive) {
    auto response = std::make_shared<http::response<http::string_body>>(status, 11);
    PutCommonFields(*response);
    response->set(http::field::content_type, type);
    if (status == http::status::method_not_allowed) response->set(http::field::allow, "GET, HEAD");
    if (status == http::status::unauthorized) response->set(http::field::www_authenticate, "Bearer");
    if (status == http::status::service_unavailable) response->set(http::field::retry_after, "2");
    response->content_length(body.size());
    if (!head) response->body() = std::move(body);
    response->keep_alive(keepAlive);
    nextRequestBy_ = server_.Now() + server_.settings_.ReadTimeout;
    BeginWrite();
    http::async_write(socket_, *response,
                      [self = shared_from_this(), response, keepAlive](beast::error_code ec, std::size_t) {
                        self->EndWrite();
                        if (ec || self->closed_) {
                          self->Close();
                        } else if (!keepAlive) {
                          self->Linger();
                        } else {
                          // One request a turn: the other connections' come
                          // first, however many this one has sent ahead.
                          net::post(self->socket_.get_executor(), [self] { self->ReadRequest(); });
                        }
                      });
  }

  // After the last answer: the end of sending, then what still comes is read
  // and dropped, briefly, until the viewer closes.
  void Linger() {
    SetRole(Role::Leaving);
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    reading_ = true;
    readDeadline_ = server_.Now() + kLinger;
    ReadAndDrop();
  }

  void ReadAndDrop() {
    socket_.async_read_some(net::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->dropped_ += n;
      if (ec || self->closed_ || self->dropped_ > kLingerBytes) {
        self->Close();
        return;
      }
      self->ReadAndDrop();
    });
  }

  void BeginWrite() {
    writing_ = true;
    writeStarted_ = server_.Now();
    ++server_.sending_;
  }
  void EndWrite() {
    writing_ = false;
    --server_.sending_;
  }

  // Bytes of a stream handed to the system: they must have gone out within
  // WriteTimeout.
  void Handed(std::size_t bytes) {
    handed_ += bytes;
    handovers_.push_back({handed_, server_.Now()});
  }

  bool StreamKeepsUp(Clock::time_point now) {
    const std::optional<std::size_t> queued = QueuedBytes(socket_);
    if (!queued) {
      handovers_.clear();
      return true;
    }
    const std::uint64_t out = handed_ - std::min<std::uint64_t>(*queued, handed_);
    while (!handovers_.empty() && handovers_.front().End <= out) handovers_.pop_front();
    if (!handovers_.empty() && now - handovers_.front().When >= server_.settings_.WriteTimeout) return false;
    // However much room the system's buffer still has: a viewer this far
    // behind is not reading.
    const std::size_t newest = server_.latest_ ? server_.latest_->size() : 0;
    return *queued <= std::max(server_.settings_.MaxQueuedBytes, 2 * newest);
  }

  void BeginStream() {
    auto header = std::make_shared<http::response<http::empty_body>>(http::status::ok, 11);
    PutCommonFields(*header);
    header->set(http::field::content_type, "text/event-stream");
    header->keep_alive(true);
    // The body runs until the connection closes: neither a length nor chunks.
    auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*header);
    streaming_ = true;
#ifndef __linux__
    beast::error_code ignored;
    socket_.set_option(net::socket_base::send_buffer_size(kStreamSendBuffer), ignored);
#endif
    BeginWrite();
    http::async_write_header(socket_, *serializer,
                             [self = shared_from_this(), header, serializer](beast::error_code ec, std::size_t n) {
                               self->EndWrite();
                               if (ec || self->closed_) {
                                 self->Close();
                                 return;
                               }
                               self->Handed(n);
                               self->server_.AddStream(self);
                               self->WatchForTheEnd();
                               // A browser tries again 2 s after a lost stream.
                               self->pending_ = std::make_shared<const std::string>(
                                   "retry: 2000\ndata: " + *self->server_.latest_ + "\n\n");
                               self->WriteNext();
                             });
  }

  // A stream's viewer sends nothing more; a read that ends tells that it
  // has gone, and its connection is closed at once.
  void WatchForTheEnd() {
    socket_.async_read_some(net::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (self->closed_) return;
      if (ec) {
        self->Close();
        return;
      }
      self->WatchForTheEnd();
    });
  }

  void WriteNext() {
    if (!pending_ || closed_) return;
    sendingNow_ = std::move(pending_);
    pending_.reset();
    BeginWrite();
    net::async_write(socket_, net::buffer(*sendingNow_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->EndWrite();
      self->sendingNow_.reset();
      if (ec || self->closed_) {
        // A viewer gone, or a write the sweep ended.
        self->Close();
        return;
      }
      self->Handed(n);
      self->WriteNext();
    });
  }

  struct Handover {
    std::uint64_t End;  // handed_ after it
    Clock::time_point When;
  };

  tcp::socket socket_;
  PageServer::Impl& server_;
  const Clock::time_point opened_;
  beast::flat_buffer buffer_{kBufferLimit};
  std::optional<http::request_parser<http::string_body>> parser_;
  Role role_ = Role::Stranger;
  bool streaming_ = false;
  bool writing_ = false;
  bool reading_ = false;
  bool closed_ = false;
  bool pushedOut_ = false;
  // A page's route asked (the asked_-th), not yet answered.
  bool awaiting_ = false;
  bool awaitHead_ = false;
  bool awaitKeepAlive_ = false;
  std::uint64_t asked_ = 0;
  Clock::time_point awaitDeadline_{};
  Clock::time_point readDeadline_{};
  Clock::time_point nextRequestBy_{};
  Clock::time_point writeStarted_{};
  std::uint64_t handed_ = 0;
  std::deque<Handover> handovers_;
  std::size_t dropped_ = 0;
  std::array<char, 512> scratch_{};
  std::shared_ptr<const std::string> sendingNow_;
  std::shared_ptr<const std::string> pending_;
};

void PageServer::Impl::Stop() {
  if (!network_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  watcher_.join();
  // The last view (the station's end) to every stream, then a moment for
  // it to go out.
  auto last = std::make_shared<const std::string>(source_->Now().Json);
  std::promise<void> sent;
  net::post(io_, [this, last, &sent] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    heartbeat_.cancel();
    sweep_.cancel();
    acceptRetry_.cancel();
    Broadcast(last);
    sent.set_value();
  });
  const auto until = std::chrono::steady_clock::now() + kLastViewGrace;
  sent.get_future().wait_until(until);
  while (std::chrono::steady_clock::now() < until && sending_.load() > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::promise<void> closed;
  net::post(io_, [this, &closed] {
    for (const std::shared_ptr<PageConnection>& connection : std::vector(all_)) connection->Close();
    closed.set_value();
  });
  closed.get_future().wait_for(kLastViewGrace);
  {
    std::lock_guard lock(*postMutex_);
    *open_ = false;
  }
  work_.reset();
  io_.stop();
  network_.join();
}

void PageServer::Impl::Accept() {
  acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) {
      // No descriptor left, or the like: a moment later, not a busy loop.
      acceptRetry_.expires_after(kAcceptRetry);
      acceptRetry_.async_wait([this](beast::error_code waited) {
        if (!waited) Accept();
      });
      return;
    }
    Admit(std::move(socket));
    Accept();
  });
}

void PageServer::Impl::Admit(tcp::socket socket) {
  // Connections having their last answer are the first to go when there
  // are many; then the oldest stranger makes room for the newcomer, whose
  // request (a browser sends it with the connection) is then read at once:
  // strangers that send nothing, or a byte a second, hold no place against
  // a viewer.
  const std::size_t most = settings_.MaxConnections + 2 * settings_.MaxStrangers;
  if (connections_.load() >= most) {
    // The oldest whose last answer has gone out, else the oldest.
    std::shared_ptr<PageConnection> leaving;
    for (const std::shared_ptr<PageConnection>& connection : all_) {
      if (connection->RoleNow() != PageConnection::Role::Leaving) continue;
      if (!leaving) leaving = connection;
      if (!connection->Writing()) {
        leaving = connection;
        break;
      }
    }
    if (leaving) leaving->Close();
  }
  if (strangers_.load() >= settings_.MaxStrangers) {
    for (const std::shared_ptr<PageConnection>& connection : all_) {
      if (connection->RoleNow() == PageConnection::Role::Stranger) {
        connection->PushOut();
        break;
      }
    }
  }
  if (connections_.load() >= most || strangers_.load() >= settings_.MaxStrangers) {
    // Nothing could be made room for (MaxStrangers 0): closed at once.
    beast::error_code ignored;
    socket.close(ignored);
    return;
  }
  auto connection = std::make_shared<PageConnection>(std::move(socket), *this);
  all_.push_back(connection);
  connection->Start();
}

void PageServer::Impl::SweepLater() {
  sweep_.expires_after(settings_.Sweep);
  sweep_.async_wait([this](beast::error_code ec) {
    if (ec) return;
    const Clock::time_point now = Now();
    for (const std::shared_ptr<PageConnection>& connection : std::vector(all_)) connection->Sweep(now);
    SweepLater();
  });
}

void PageServer::Impl::BeatLater() {
  heartbeat_.expires_after(settings_.Heartbeat);
  heartbeat_.async_wait([this](beast::error_code ec) {
    if (ec) return;
    for (const std::shared_ptr<PageConnection>& stream : std::vector(streams_)) stream->SendHeartbeat();
    BeatLater();
  });
}

void PageServer::Impl::Broadcast(const std::shared_ptr<const std::string>& view) {
  latest_ = view;
  // A copy: a send that fails at once forgets its stream.
  for (const std::shared_ptr<PageConnection>& stream : std::vector(streams_)) stream->SendView(view);
}

void PageServer::Impl::AddStream(const std::shared_ptr<PageConnection>& connection) {
  streams_.push_back(connection);
}

void PageServer::Impl::Forget(PageConnection* connection) {
  const auto same = [connection](const std::shared_ptr<PageConnection>& held) { return held.get() == connection; };
  std::erase_if(streams_, same);
  std::erase_if(all_, same);
}

void PageServer::Impl::WatchSource(std::uint64_t seen) {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    lock.unlock();
    // Short waits, so that Stop() is never held up long; an idle station
    // costs four wake-ups a second.
    const bool changed = source_->WaitForChange(seen, std::chrono::milliseconds(250)) != seen;
    if (changed) {
      PageSource::Document document = source_->Now();
      seen = document.Revision;
      auto json = std::make_shared<const std::string>(std::move(document.Json));
      net::post(io_, [this, json] { Broadcast(json); });
    }
    lock.lock();
    // Changes closer together than MinEventGap go out as the newest of them.
    if (changed) wake_.wait_for(lock, settings_.MinEventGap, [this] { return stopping_; });
  }
}

namespace {

// The station's page: its views as StationJson.
class StationSource final : public PageSource {
 public:
  explicit StationSource(const station::StationWatch& watch) : watch_(watch) {}
  std::string_view Owner() const override { return "station"; }
  std::string Html(std::string_view query) const override { return PageHtml(query); }
  std::string_view Style() const override { return PageStyle(); }
  std::string_view Script() const override { return PageScript(); }
  Document Now() const override {
    const station::StationView view = watch_.View();
    return {view.Revision, StationJson(view)};
  }
  std::uint64_t WaitForChange(std::uint64_t seen, std::chrono::milliseconds timeout) const override {
    return watch_.WaitForChange(seen, timeout);
  }

 private:
  const station::StationWatch& watch_;
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether `text` is UTF-8 without control characters.
bool PlainUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return false;
    std::size_t more = 0;
    if (c < 0x80) more = 0;
    else if (c >= 0xc2 && c <= 0xdf) more = 1;
    else if (c >= 0xe0 && c <= 0xef) more = 2;
    else if (c >= 0xf0 && c <= 0xf4) more = 3;
    else return false;
    if (i + more >= text.size()) return false;
    for (std::size_t k = 1; k <= more; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return false;
    i += more + 1;
  }
  return true;
}

}  // namespace

std::unique_ptr<PageSource> StationPageSource(const station::StationWatch& watch) {
  return std::make_unique<StationSource>(watch);
}

std::optional<std::string> QueryParameter(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) != name) continue;
    const std::string_view raw = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    std::string value;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '+') {
        value += ' ';
      } else if (raw[i] == '%') {
        if (i + 2 >= raw.size()) return std::nullopt;
        const int high = HexDigit(raw[i + 1]), low = HexDigit(raw[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        value += static_cast<char>(high * 16 + low);
        i += 2;
      } else {
        value += raw[i];
      }
    }
    if (!PlainUtf8(value)) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

PageServer::PageServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PageServer::~PageServer() { Stop(); }

std::unique_ptr<PageServer> PageServer::Listen(const PageSettings& settings, std::string& error) {
  auto impl = std::make_unique<Impl>(settings);
  if (!impl->Listen(error)) return nullptr;
  return std::unique_ptr<PageServer>(new PageServer(std::move(impl)));
}

void PageServer::Serve(PageSource& source) { impl_->Serve(source); }
void PageServer::Serve(const station::StationWatch& watch) {
  ownSource_ = StationPageSource(watch);
  impl_->Serve(*ownSource_);
}
void PageServer::Stop() { impl_->Stop(); }
unsigned short PageServer::Port() const { return impl_->port_; }
std::string PageServer::Url() const { return impl_->Url(); }
std::size_t PageServer::Connections() const { return impl_->connections_.load(); }
std::size_t PageServer::Strangers() const { return impl_->strangers_.load(); }

}  // namespace vireo::web
