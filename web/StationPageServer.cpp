// Boost 1.74's Asio uses std::exchange and friends without including
// <utility> itself, which C++20's headers no longer bring in by chance.
#include <utility>

#include "web/StationPageServer.h"

#include <condition_variable>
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

#include "web/PageFiles.h"
#include "web/PageToken.h"
#include "web/StationJson.h"

namespace vireo::web {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// A request is a request line and headers: nothing of this page takes a body.
constexpr std::uint32_t kHeaderLimit = 8 * 1024;
constexpr std::uint64_t kBodyLimit = 4 * 1024;
// How long Stop() lets the streams take the station's last view.
constexpr auto kLastViewGrace = std::chrono::milliseconds(1000);

std::string_view PathOf(std::string_view target) { return target.substr(0, target.find('?')); }

}  // namespace

class PageConnection;

class StationPageServer::Impl {
 public:
  explicit Impl(PageSettings settings) : settings_(std::move(settings)), acceptor_(io_), heartbeat_(io_) {}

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
    return true;
  }

  void Serve(const station::StationWatch& watch) {
    watch_ = &watch;
    const station::StationView first = watch.View();
    latest_ = std::make_shared<const std::string>(StationJson(first));
    Accept();
    BeatLater();
    network_ = std::thread([this] { io_.run(); });
    watcher_ = std::thread([this, seen = first.Revision] { WatchStation(seen); });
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

  // The network thread's side.
  void Broadcast(const std::shared_ptr<const std::string>& view);
  void Forget(PageConnection* connection);
  void AddStream(const std::shared_ptr<PageConnection>& connection);

  PageSettings settings_;
  // Before io_: the connections that io_'s handlers still hold at its end
  // count themselves out here.
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::size_t> sending_{0};  // streams whose write is under way
  net::io_context io_;
  tcp::acceptor acceptor_;
  net::steady_timer heartbeat_;
  // Keeps the network thread running until Stop() has closed every stream.
  net::executor_work_guard<net::io_context::executor_type> work_{io_.get_executor()};
  const station::StationWatch* watch_ = nullptr;
  unsigned short port_ = 0;
  // The network thread's own: the newest view's JSON and the open streams.
  std::shared_ptr<const std::string> latest_;
  // The streams are held here: between writes nothing else holds them.
  std::vector<std::shared_ptr<PageConnection>> streams_;

 private:
  void Accept();
  void BeatLater();
  void WatchStation(std::uint64_t seen);

  std::thread network_;
  std::thread watcher_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
};

// One viewer's connection: requests answered one after the other, until one
// asks for /events; from then on it only sends.
class PageConnection : public std::enable_shared_from_this<PageConnection> {
 public:
  PageConnection(tcp::socket socket, StationPageServer::Impl& server)
      : stream_(std::move(socket)), server_(server) {
    ++server_.connections_;
  }
  ~PageConnection() {
    --server_.connections_;
    if (writing_) --server_.sending_;
  }

  void Start() { ReadRequest(); }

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

 private:
  void ReadRequest() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    stream_.expires_after(server_.settings_.ReadTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRequest(ec); });
  }

  void OnRequest(beast::error_code ec) {
    if (ec == http::error::end_of_stream || ec == net::error::operation_aborted || ec == beast::error::timeout ||
        ec == net::error::eof || ec == net::error::connection_reset) {
      Close();
      return;
    }
    if (ec) {
      // Not HTTP, or more than a page request needs.
      Answer(http::status::bad_request, "text/plain; charset=utf-8", "Bad request.\n", false, false);
      return;
    }
    const http::request<http::string_body>& request = parser_->get();
    const bool keepAlive = request.keep_alive();
    const bool head = request.method() == http::verb::head;
    if (request.method() != http::verb::get && !head) {
      Answer(http::status::method_not_allowed, "text/plain; charset=utf-8",
             "This page is read-only: GET and HEAD only.\n", false, keepAlive);
      return;
    }
    const std::string_view target(request.target().data(), request.target().size());
    if (!server_.settings_.Token.empty()) {
      const auto authorization = request[http::field::authorization];
      const std::string given =
          TokenOfRequest(target, std::string_view(authorization.data(), authorization.size()));
      if (!TokenMatches(given, server_.settings_.Token)) {
        Answer(http::status::unauthorized, "text/plain; charset=utf-8",
               "The station's token is needed: open the address that vireo-boot printed when it started.\n", head,
               keepAlive);
        return;
      }
    }
    const std::string_view path = PathOf(target);
    const std::string query = server_.settings_.Token.empty() ? std::string() : "?token=" + server_.settings_.Token;
    if (path == "/" || path == "/index.html") {
      Answer(http::status::ok, "text/html; charset=utf-8", PageHtml(query), head, keepAlive);
    } else if (path == "/page.css") {
      Answer(http::status::ok, "text/css; charset=utf-8", std::string(PageStyle()), head, keepAlive);
    } else if (path == "/page.js") {
      Answer(http::status::ok, "text/javascript; charset=utf-8", std::string(PageScript()), head, keepAlive);
    } else if (path == "/status") {
      Answer(http::status::ok, "application/json", StationJson(server_.watch_->View()), head, keepAlive);
    } else if (path == "/events" && !head) {
      BeginStream();
    } else if (path == "/events") {
      Answer(http::status::ok, "text/event-stream", "", true, keepAlive);
    } else {
      Answer(http::status::not_found, "text/plain; charset=utf-8", "No such page.\n", head, keepAlive);
    }
  }

  template <typename Message>
  static void PutCommonFields(Message& message) {
    message.set(http::field::server, "vireo-boot");
    message.set("Content-Security-Policy", "default-src 'self'");
    message.set("X-Content-Type-Options", "nosniff");
    message.set(http::field::cache_control, "no-store");
    // The token may be in the page's address: it goes to no other site.
    message.set("Referrer-Policy", "no-referrer");
  }

  void Answer(http::status status, const char* type, std::string body, bool head, bool keepAlive) {
    auto response = std::make_shared<http::response<http::string_body>>(status, 11);
    PutCommonFields(*response);
    response->set(http::field::content_type, type);
    if (status == http::status::method_not_allowed) response->set(http::field::allow, "GET, HEAD");
    if (status == http::status::unauthorized) response->set(http::field::www_authenticate, "Bearer");
    response->content_length(body.size());
    if (!head) response->body() = std::move(body);
    response->keep_alive(keepAlive);
    stream_.expires_after(server_.settings_.WriteTimeout);
    http::async_write(stream_, *response,
                      [self = shared_from_this(), response, keepAlive](beast::error_code ec, std::size_t) {
                        if (ec || !keepAlive) {
                          self->Close();
                          return;
                        }
                        self->ReadRequest();
                      });
  }

  void BeginStream() {
    auto header = std::make_shared<http::response<http::empty_body>>(http::status::ok, 11);
    PutCommonFields(*header);
    header->set(http::field::content_type, "text/event-stream");
    header->keep_alive(true);
    // The body runs until the connection closes: neither a length nor chunks.
    auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*header);
    streaming_ = true;
    writing_ = true;
    ++server_.sending_;
    stream_.expires_after(server_.settings_.WriteTimeout);
    http::async_write_header(stream_, *serializer,
                             [self = shared_from_this(), header, serializer](beast::error_code ec, std::size_t) {
                               self->writing_ = false;
                               --self->server_.sending_;
                               if (ec) {
                                 self->Close();
                                 return;
                               }
                               self->server_.AddStream(self);
                               // A browser tries again 2 s after a lost stream.
                               self->pending_ = std::make_shared<const std::string>(
                                   "retry: 2000\ndata: " + *self->server_.latest_ + "\n\n");
                               self->WriteNext();
                             });
  }

  void WriteNext() {
    if (!pending_ || closed_) return;
    sendingNow_ = std::move(pending_);
    pending_.reset();
    writing_ = true;
    ++server_.sending_;
    stream_.expires_after(server_.settings_.WriteTimeout);
    net::async_write(stream_, net::buffer(*sendingNow_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      --self->server_.sending_;
      self->sendingNow_.reset();
      if (ec) {
        // A write that did not finish in time, or a viewer gone.
        self->Close();
        return;
      }
      self->stream_.expires_never();
      self->WriteNext();
    });
  }

  // Also the server's, at its end.
 public:
  void Close() {
    if (closed_) return;
    closed_ = true;
    streaming_ = false;
    pending_.reset();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
    server_.Forget(this);
  }

 private:
  beast::tcp_stream stream_;
  StationPageServer::Impl& server_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool streaming_ = false;
  bool writing_ = false;
  bool closed_ = false;
  std::shared_ptr<const std::string> sendingNow_;
  std::shared_ptr<const std::string> pending_;
};

void StationPageServer::Impl::Stop() {
  if (!network_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  watcher_.join();
  // The last view (the station's end) to every stream, then a moment for
  // it to go out.
  auto last = std::make_shared<const std::string>(StationJson(watch_->View()));
  std::promise<void> sent;
  net::post(io_, [this, last, &sent] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    heartbeat_.cancel();
    Broadcast(last);
    sent.set_value();
  });
  const auto until = std::chrono::steady_clock::now() + kLastViewGrace;
  sent.get_future().wait_until(until);
  while (std::chrono::steady_clock::now() < until && sending_.load() > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::promise<void> closed;
  net::post(io_, [this, &closed] {
    for (const std::shared_ptr<PageConnection>& stream : std::vector(streams_)) stream->Close();
    closed.set_value();
  });
  closed.get_future().wait_for(kLastViewGrace);
  work_.reset();
  io_.stop();
  network_.join();
}

void StationPageServer::Impl::Accept() {
  acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
    if (!ec) {
      if (connections_.load() >= settings_.MaxConnections) {
        // Full: the newcomer is closed at once; the viewers already here keep
        // their streams.
        beast::error_code ignored;
        socket.close(ignored);
      } else {
        std::make_shared<PageConnection>(std::move(socket), *this)->Start();
      }
    }
    Accept();
  });
}

void StationPageServer::Impl::BeatLater() {
  heartbeat_.expires_after(settings_.Heartbeat);
  heartbeat_.async_wait([this](beast::error_code ec) {
    if (ec) return;
    for (const std::shared_ptr<PageConnection>& stream : std::vector(streams_)) stream->SendHeartbeat();
    BeatLater();
  });
}

void StationPageServer::Impl::Broadcast(const std::shared_ptr<const std::string>& view) {
  latest_ = view;
  // A copy: a send that fails at once forgets its stream.
  for (const std::shared_ptr<PageConnection>& stream : std::vector(streams_)) stream->SendView(view);
}

void StationPageServer::Impl::AddStream(const std::shared_ptr<PageConnection>& connection) {
  streams_.push_back(connection);
}

void StationPageServer::Impl::Forget(PageConnection* connection) {
  std::erase_if(streams_, [connection](const std::shared_ptr<PageConnection>& stream) { return stream.get() == connection; });
}

void StationPageServer::Impl::WatchStation(std::uint64_t seen) {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    lock.unlock();
    // Short waits, so that Stop() is never held up long; an idle station
    // costs four wake-ups a second.
    const bool changed = watch_->WaitForChange(seen, std::chrono::milliseconds(250)) != seen;
    if (changed) {
      const station::StationView view = watch_->View();
      seen = view.Revision;
      auto json = std::make_shared<const std::string>(StationJson(view));
      net::post(io_, [this, json] { Broadcast(json); });
    }
    lock.lock();
    // Changes closer together than MinEventGap go out as the newest of them.
    if (changed) wake_.wait_for(lock, settings_.MinEventGap, [this] { return stopping_; });
  }
}

StationPageServer::StationPageServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

StationPageServer::~StationPageServer() { Stop(); }

std::unique_ptr<StationPageServer> StationPageServer::Listen(const PageSettings& settings, std::string& error) {
  auto impl = std::make_unique<Impl>(settings);
  if (!impl->Listen(error)) return nullptr;
  return std::unique_ptr<StationPageServer>(new StationPageServer(std::move(impl)));
}

void StationPageServer::Serve(const station::StationWatch& watch) { impl_->Serve(watch); }
void StationPageServer::Stop() { impl_->Stop(); }
unsigned short StationPageServer::Port() const { return impl_->port_; }
std::string StationPageServer::Url() const { return impl_->Url(); }
std::size_t StationPageServer::Connections() const { return impl_->connections_.load(); }

}  // namespace vireo::web
