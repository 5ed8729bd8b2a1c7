#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "station/StationView.h"
#include "web/PageFiles.h"
#include "web/StationPageServer.h"

namespace vireo::web {
namespace {

using namespace std::chrono_literals;

// A station as the page sees one: a view that the test changes.
class StandInStation : public station::StationWatch {
 public:
  explicit StandInStation(station::StationView view) : view_(std::move(view)) {}

  station::StationView View() const override {
    std::lock_guard lock(mutex_);
    return view_;
  }
  std::uint64_t WaitForChange(std::uint64_t seen, std::chrono::milliseconds timeout) const override {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return view_.Revision != seen; });
    return view_.Revision;
  }
  template <typename Edit>
  void Change(Edit change) {
    {
      std::lock_guard lock(mutex_);
      change(view_);
      ++view_.Revision;
    }
    changed_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  station::StationView view_;
};

station::StationView LineOfTwo() {
  station::StationView view;
  view.Command = "upgrade";
  view.File = "/srv/line/<img src=x onerror=alert(1)>.fw";
  view.Sha256 = "9f2c4e8a0b1d3f5e7a9c2b4d6f8e0a1c3e5f7a9b2c4d6e8f0a1b3c5d7e9f1a2b";
  view.DeviceId = 17;
  view.Operator = "Ana";
  view.Seconds = 125;
  view.Total = {3, 1, 0};
  view.BoardsPerHour = 42;
  station::PortView running;
  running.Name = "/dev/ttyUSB0";
  running.Phase = station::PortPhase::Running;
  running.Board = 3;
  running.LastEnd = station::BoardEnd::Passed;
  running.Region = "flash";
  running.Page = 12;
  running.Pages = 40;
  running.SecondsLeft = 8.5;
  running.Done = {2, 0, 0};
  station::PortView failed;
  failed.Name = "/dev/ttyUSB1";
  failed.Phase = station::PortPhase::Leaving;
  failed.Board = 2;
  failed.LastEnd = station::BoardEnd::Failed;
  failed.LastLine = "Region flash refused.";
  failed.LeaveNeeds = "no answer for 1 s";
  failed.LeaveWaited = 2;
  failed.Done = {1, 1, 0};
  view.Ports = {running, failed};
  view.Revision = 1;
  return view;
}

// A viewer's socket, with every wait bounded.
class Viewer {
 public:
  explicit Viewer(unsigned short port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Viewer() { ::close(fd_); }
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  bool Connected() const { return connected_; }
  void Send(const std::string& bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }

  // Reads until `until` is in what came, the connection ends, or `within`
  // passes; all that came so far.
  const std::string& ReadUntil(const std::string& until, std::chrono::milliseconds within = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    // Only the new bytes are searched: a stream may bring megabytes.
    std::size_t from = 0;
    while (received_.find(until, from) == std::string::npos && !ended_) {
      from = received_.size() > until.size() ? received_.size() - until.size() : 0;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        ended_ = true;
        break;
      }
      received_.append(chunk, static_cast<std::size_t>(n));
    }
    return received_;
  }
  // The whole answer of a request after which the server closes.
  const std::string& ReadToEnd() { return ReadUntil(std::string(1, '\0')); }
  bool Ended() const { return ended_; }
  void Forget() { received_.clear(); }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool ended_ = false;
  std::string received_;
};

std::string Get(unsigned short port, const std::string& target, const std::string& more = "") {
  Viewer viewer(port);
  viewer.Send("GET " + target + " HTTP/1.1\r\nHost: station\r\nConnection: close\r\n" + more + "\r\n");
  return viewer.ReadToEnd();
}

std::string BodyOf(const std::string& answer) {
  const std::size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// The view of the last complete event of a stream.
nlohmann::json LastEvent(const std::string& stream) {
  const std::size_t end = stream.rfind("\n\n");
  const std::size_t data = stream.rfind("data: ", end);
  if (end == std::string::npos || data == std::string::npos) return nullptr;
  return nlohmann::json::parse(stream.substr(data + 6, end - data - 6), nullptr, false);
}

class StationPage : public ::testing::Test {
 protected:
  void Start(PageSettings settings = {}) {
    std::string error;
    server_ = StationPageServer::Listen(settings, error);
    ASSERT_TRUE(server_) << error;
    server_->Serve(station_);
  }
  bool ConnectionsBecome(std::size_t count) {
    for (int i = 0; i < 500 && server_->Connections() != count; ++i) std::this_thread::sleep_for(10ms);
    return server_->Connections() == count;
  }

  StandInStation station_{LineOfTwo()};
  std::unique_ptr<StationPageServer> server_;
};

TEST_F(StationPage, StatusIsTheViewAsJson) {
  Start();
  const std::string answer = Get(server_->Port(), "/status");
  ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_NE(answer.find("Content-Type: application/json"), std::string::npos);
  const nlohmann::json doc = nlohmann::json::parse(BodyOf(answer));
  EXPECT_EQ(doc["file"], "/srv/line/<img src=x onerror=alert(1)>.fw");
  EXPECT_EQ(doc["device_id"], 17);
  EXPECT_EQ(doc["operator"], "Ana");
  EXPECT_EQ(doc["passed"], 3);
  EXPECT_EQ(doc["failed"], 1);
  EXPECT_EQ(doc["boards"], 4);
  EXPECT_DOUBLE_EQ(doc["yield_percent"].get<double>(), 75.0);
  EXPECT_DOUBLE_EQ(doc["boards_per_hour"].get<double>(), 42.0);
  EXPECT_EQ(doc["ended"], false);
  ASSERT_EQ(doc["ports"].size(), 2u);
  const nlohmann::json& running = doc["ports"][0];
  EXPECT_EQ(running["name"], "/dev/ttyUSB0");
  EXPECT_EQ(running["state"], "running");
  EXPECT_EQ(running["region"], "flash");
  EXPECT_EQ(running["page"], 12);
  EXPECT_EQ(running["pages"], 40);
  EXPECT_DOUBLE_EQ(running["seconds_left"].get<double>(), 8.5);
  const nlohmann::json& failed = doc["ports"][1];
  EXPECT_EQ(failed["state"], "leaving");
  EXPECT_EQ(failed["last_end"], "failed");
  EXPECT_EQ(failed["last_line"], "Region flash refused.");
  EXPECT_EQ(failed["failed"], 1);
  EXPECT_TRUE(failed["seconds_left"].is_null());
}

TEST_F(StationPage, AnswersEveryRequestAsARead_onlyPage) {
  Start();
  const struct {
    const char* name;
    std::string request;
    const char* status;
    const char* type;  // nullptr: not checked
  } rows[] = {
      {"page", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", "200", "text/html"},
      {"script", "GET /page.js HTTP/1.1\r\nConnection: close\r\n\r\n", "200", "text/javascript"},
      {"style", "GET /page.css HTTP/1.1\r\nConnection: close\r\n\r\n", "200", "text/css"},
      {"unknown", "GET /admin HTTP/1.1\r\nConnection: close\r\n\r\n", "404", nullptr},
      {"post", "POST /status HTTP/1.1\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc", "405", nullptr},
      {"put", "PUT / HTTP/1.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", "405", nullptr},
      {"delete", "DELETE /events HTTP/1.1\r\nConnection: close\r\n\r\n", "405", nullptr},
      {"not http", "HELLO THERE\r\n\r\n", "400", nullptr},
      {"bad version", "GET / HTTP/9\r\n\r\n", "400", nullptr},
      {"binary", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "\r\n\r\n", "400", nullptr},
      {"huge header", "GET / HTTP/1.1\r\nX-Fill: " + std::string(20000, 'a') + "\r\n\r\n", "400", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Viewer viewer(server_->Port());
    viewer.Send(row.request);
    const std::string& answer = viewer.ReadToEnd();
    EXPECT_EQ(answer.rfind(std::string("HTTP/1.1 ") + row.status, 0), 0u) << answer.substr(0, 200);
    EXPECT_NE(answer.find("Content-Security-Policy: default-src 'self'"), std::string::npos);
    EXPECT_NE(answer.find("X-Content-Type-Options: nosniff"), std::string::npos);
    if (row.type) {
      EXPECT_NE(answer.find(std::string("Content-Type: ") + row.type), std::string::npos);
    }
    if (std::string(row.status) == "405") {
      EXPECT_NE(answer.find("Allow: GET, HEAD"), std::string::npos);
    }
    EXPECT_TRUE(viewer.Ended());
  }
  // Still answering after all that.
  EXPECT_EQ(Get(server_->Port(), "/status").rfind("HTTP/1.1 200", 0), 0u);
}

TEST_F(StationPage, HeadGivesTheHeadersAlone) {
  Start();
  Viewer viewer(server_->Port());
  viewer.Send("HEAD /status HTTP/1.1\r\nConnection: close\r\n\r\n");
  const std::string& answer = viewer.ReadToEnd();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_EQ(BodyOf(answer), "");
  EXPECT_EQ(answer.find("ttyUSB"), std::string::npos);
}

TEST_F(StationPage, ARequestThatNeverEndsIsDropped) {
  PageSettings settings;
  settings.ReadTimeout = 200ms;
  Start(settings);
  Viewer viewer(server_->Port());
  viewer.Send("GET /status HTTP/1.1\r\nHost: sta");
  viewer.ReadToEnd();
  EXPECT_TRUE(viewer.Ended());
  EXPECT_TRUE(ConnectionsBecome(0));
}

TEST_F(StationPage, AnswersSeveralRequestsOnOneConnection) {
  Start();
  Viewer viewer(server_->Port());
  viewer.Send("GET /page.css HTTP/1.1\r\n\r\nGET /status HTTP/1.1\r\nConnection: close\r\n\r\n");
  const std::string& answers = viewer.ReadToEnd();
  EXPECT_EQ(answers.rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_NE(answers.find("\"ports\""), std::string::npos);
}

TEST_F(StationPage, OffTheMachineEveryRequestNeedsTheToken) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  PageSettings settings;
  settings.Token = token;
  Start(settings);
  EXPECT_NE(server_->Url().find("?token=" + token), std::string::npos);
  const struct {
    const char* name;
    std::string target;
    std::string header;
    const char* status;
  } rows[] = {
      {"none", "/status", "", "401"},
      {"wrong", "/status?token=0123456789abcdef0123456789abcdee", "", "401"},
      {"shorter", "/status?token=0123456789abcdef", "", "401"},
      {"wrong bearer", "/status", "Authorization: Bearer 0000\r\n", "401"},
      {"page without", "/", "", "401"},
      {"stream without", "/events", "", "401"},
      {"script without", "/page.js", "", "401"},
      {"query", "/status?token=" + token, "", "200"},
      {"bearer", "/status", "Authorization: Bearer " + token + "\r\n", "200"},
      {"page", "/?token=" + token, "", "200"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string answer = Get(server_->Port(), row.target, row.header);
    EXPECT_EQ(answer.rfind(std::string("HTTP/1.1 ") + row.status, 0), 0u) << answer.substr(0, 200);
    if (std::string(row.status) == "401") {
      // Nothing of the station in it.
      for (const char* secret : {"ttyUSB", "onerror", "Ana", "refused", "9f2c4e8a", "ports"})
        EXPECT_EQ(answer.find(secret), std::string::npos) << secret;
    }
  }
  // The page loads its own files with the token.
  const std::string page = Get(server_->Port(), "/?token=" + token);
  EXPECT_NE(page.find("page.js?token=" + token), std::string::npos);
  EXPECT_NE(page.find("page.css?token=" + token), std::string::npos);
}

TEST_F(StationPage, OnEveryNetworkTheAddressNamesTheMachineAndCarriesTheToken) {
  PageSettings settings;
  settings.Address = "0.0.0.0";
  settings.Token = "0123456789abcdef0123456789abcdef";
  Start(settings);
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  EXPECT_EQ(server_->Url(), "http://" + std::string(name) + ":" + std::to_string(server_->Port()) +
                                "/?token=0123456789abcdef0123456789abcdef");
  EXPECT_EQ(Get(server_->Port(), "/status").rfind("HTTP/1.1 401", 0), 0u);
  EXPECT_EQ(Get(server_->Port(), "/status?token=" + settings.Token).rfind("HTTP/1.1 200", 0), 0u);
}

TEST_F(StationPage, TheScriptPutsTheStationsTextsInAsTextOnly) {
  const std::string script(PageScript());
  for (const char* maker : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "eval(", "Function("})
    EXPECT_EQ(script.find(maker), std::string::npos) << maker;
  EXPECT_NE(script.find("textContent"), std::string::npos);
  // Nothing from another site.
  for (const std::string& file : {PageHtml(""), std::string(PageStyle()), script})
    EXPECT_EQ(file.find("http"), std::string::npos);
}

TEST_F(StationPage, StreamsEveryChangeAsItHappens) {
  Start();
  Viewer viewer(server_->Port());
  viewer.Send("GET /events HTTP/1.1\r\nAccept: text/event-stream\r\n\r\n");
  viewer.ReadUntil("\n\n", 5000ms);
  const std::string& head = viewer.ReadUntil("}\n\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos);
  ASSERT_TRUE(LastEvent(head).is_object()) << head;
  EXPECT_EQ(LastEvent(head)["passed"], 3);
  viewer.Forget();

  station_.Change([](station::StationView& view) {
    view.Total.Passed = 4;
    view.Ports[0].Phase = station::PortPhase::Leaving;
  });
  const nlohmann::json event = LastEvent(viewer.ReadUntil("}\n\n"));
  ASSERT_TRUE(event.is_object()) << viewer.ReadUntil("");
  EXPECT_EQ(event["passed"], 4);
  EXPECT_EQ(event["ports"][0]["state"], "leaving");

  // The station's end goes out before the connection closes.
  station_.Change([](station::StationView& view) { view.Ended = true; });
  server_->Stop();
  const std::string& rest = viewer.ReadToEnd();
  EXPECT_EQ(LastEvent(rest)["ended"], true);
  EXPECT_TRUE(viewer.Ended());
}

TEST_F(StationPage, AnIdleStreamHearsAHeartbeat) {
  PageSettings settings;
  settings.Heartbeat = 100ms;
  Start(settings);
  Viewer viewer(server_->Port());
  viewer.Send("GET /events HTTP/1.1\r\n\r\n");
  viewer.ReadUntil("}\n\n");
  viewer.Forget();
  EXPECT_NE(viewer.ReadUntil(": still here\n\n").find(": still here"), std::string::npos);
}

TEST_F(StationPage, AStalledViewerHoldsUpNobodyAndIsDropped) {
  // Views of about 2 MB, which no socket buffer takes whole.
  station_.Change([](station::StationView& view) {
    for (station::PortView& port : view.Ports) port.LastLine = std::string(1 << 20, 'x');
  });
  // Each event is a write of about 2 MB that the live viewer must take
  // whole within the time-out, or be dropped too: 2 s, which a reader
  // thread on a machine whose every core is busy keeps (the stalled viewer
  // is dropped 2 s after its write began, well inside ConnectionsBecome's 5 s).
  PageSettings settings;
  settings.WriteTimeout = 2000ms;
  Start(settings);
  Viewer stalled(server_->Port(), 4096);
  stalled.Send("GET /events HTTP/1.1\r\n\r\n");  // and never reads
  ASSERT_TRUE(ConnectionsBecome(1));

  // The station changes on; other viewers get their answers and events (a
  // viewer that reads all along, on a thread of its own).
  Viewer live(server_->Port());
  live.Send("GET /events HTTP/1.1\r\n\r\n");
  bool liveSawTheLast = false;
  std::thread reader([&] { liveSawTheLast = live.ReadUntil("\"passed\":119", 20000ms).find("\"passed\":119") != std::string::npos; });
  for (int change = 0; change < 20; ++change) {
    station_.Change([change](station::StationView& view) { view.Total.Passed = 100 + change; });
    std::this_thread::sleep_for(5ms);
  }
  const std::string status = Get(server_->Port(), "/status");
  EXPECT_EQ(nlohmann::json::parse(BodyOf(status), nullptr, false)["passed"], 119);
  reader.join();
  EXPECT_TRUE(liveSawTheLast);

  // The stalled viewer's write never finishes: it is dropped.
  EXPECT_TRUE(ConnectionsBecome(1));  // the live viewer's alone
}

TEST_F(StationPage, ViewersBeyondTheCapAreTurnedAway) {
  PageSettings settings;
  settings.MaxConnections = 2;
  Start(settings);
  Viewer first(server_->Port()), second(server_->Port());
  first.Send("GET /events HTTP/1.1\r\n\r\n");
  second.Send("GET /events HTTP/1.1\r\n\r\n");
  first.ReadUntil("}\n\n");
  second.ReadUntil("}\n\n");
  Viewer third(server_->Port());
  third.Send("GET /status HTTP/1.1\r\n\r\n");
  EXPECT_EQ(third.ReadToEnd(), "");
  EXPECT_TRUE(third.Ended());
  EXPECT_EQ(server_->Connections(), 2u);
}

TEST(StationPageListen, APortInUseIsSaidSo) {
  std::string error;
  const auto first = StationPageServer::Listen({}, error);
  ASSERT_TRUE(first) << error;
  PageSettings settings;
  settings.Port = first->Port();
  EXPECT_FALSE(StationPageServer::Listen(settings, error));
  EXPECT_EQ(error, "127.0.0.1:" + std::to_string(first->Port()) + " is in use by another program");

  settings.Address = "station-7";
  EXPECT_FALSE(StationPageServer::Listen(settings, error));
  EXPECT_EQ(error, "\"station-7\" is not an IP address to listen on");
}

}  // namespace
}  // namespace vireo::web
