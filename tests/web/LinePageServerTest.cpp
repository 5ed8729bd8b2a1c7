// The line's page (web/LinePage.h) behind the page server, over real
// sockets, with a stand-in for the line's database: its routes, a database
// that is lost and comes back, and one that hangs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "web/LinePage.h"
#include "web/PageServer.h"

// A namespace of its own: the tests may be built as one unit.
namespace vireo::web::line_page_test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// One request on a connection of its own, and the whole answer (the server
// closes after it: Connection: close), every wait bounded.
std::string Get(unsigned short port, const std::string& target, const std::string& more = "") {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string received;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\n" + more + "\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char chunk[65536];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        received.append(chunk, static_cast<std::size_t>(n));
      }
    }
  }
  ::close(fd);
  return received;
}

int StatusOf(const std::string& answer) {
  return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
}
std::string BodyOf(const std::string& answer) {
  const std::size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// The line's database as the page reads it: documents the test sets, a
// lookup that answers from a table, and a switch that makes it lost or hung.
class StandInLine {
 public:
  LineReader Reader() {
    LineReader reader;
    reader.Status = [this] {
      Hang();
      std::lock_guard lock(mutex_);
      ++statusReads_;
      if (!lost_.empty()) throw std::runtime_error(lost_);
      return status_;
    };
    reader.RecordsOfSerial = [this](const std::string& serial) {
      Hang();
      std::this_thread::sleep_for(std::chrono::milliseconds(lookupMs_.load()));
      std::lock_guard lock(mutex_);
      asked_.push_back("serial " + serial);
      if (!lost_.empty()) throw std::runtime_error(lost_);
      return Json{{"records", Json::array({{{"serial", serial}, {"outcome", "failed"}}})}}.dump();
    };
    reader.RecordsOfId = [this](const std::string& id) {
      Hang();
      std::lock_guard lock(mutex_);
      asked_.push_back("id " + id);
      return Json{{"records", Json::array({{{"record_id", id}}})}}.dump();
    };
    return reader;
  }
  void SetStatus(const Json& status) {
    std::lock_guard lock(mutex_);
    status_ = status.dump();
  }
  void SetLost(const std::string& why) {
    std::lock_guard lock(mutex_);
    lost_ = why;
  }
  void SetHung(bool hung) {
    {
      std::lock_guard lock(mutex_);
      hung_ = hung;
    }
    release_.notify_all();
  }
  std::vector<std::string> Asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  void SetLookupTime(std::chrono::milliseconds time) { lookupMs_ = time.count(); }
  int StatusReads() {
    std::lock_guard lock(mutex_);
    return statusReads_;
  }

 private:
  // A hung server: the call waits until released (30 s at most: a test
  // that forgets to release does not hang).
  void Hang() {
    std::unique_lock lock(mutex_);
    release_.wait_for(lock, 30s, [this] { return !hung_; });
  }
  std::mutex mutex_;
  std::condition_variable release_;
  std::string status_ = Json{{"stations", Json::array({{{"station", "line-a"}, {"state", "running"}}})},
                             {"failures", Json::array()}}
                            .dump();
  std::string lost_;
  bool hung_ = false;
  std::atomic<std::int64_t> lookupMs_{0};
  int statusReads_ = 0;
  std::vector<std::string> asked_;
};

class LinePage : public ::testing::Test {
 protected:
  void Start(PageSettings settings = {}, LinePageSettings line = {}) {
    settings.Now = [this] { return base_ + std::chrono::milliseconds(skewMs_.load()); };
    settings.Sweep = 10ms;
    line.Period = 20ms;
    source_ = std::make_unique<LinePageSource>(database_.Reader(), line);
    std::string error;
    server_ = PageServer::Listen(settings, error);
    ASSERT_TRUE(server_) << error;
    server_->Serve(*source_);
  }
  void TearDown() override {
    database_.SetHung(false);
    if (server_) server_->Stop();
    if (source_) source_->Stop();
  }
  // The /status document once `pass` holds for it (10 s at most).
  template <typename Pass>
  Json StatusOnce(Pass pass) {
    Json status;
    for (int i = 0; i < 500; ++i) {
      status = Json::parse(BodyOf(Get(server_->Port(), "/status")), nullptr, false);
      if (pass(status)) break;
      std::this_thread::sleep_for(20ms);
    }
    return status;
  }
  void Later(std::chrono::milliseconds span) {
    skewMs_ += span.count();
    std::this_thread::sleep_for(50ms);  // a few sweeps of the server's
  }

  const std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> skewMs_{0};
  StandInLine database_;
  std::unique_ptr<LinePageSource> source_;
  std::unique_ptr<PageServer> server_;
};

TEST_F(LinePage, AnswersItsRoutesAndRefusesBadLookups) {
  Start();
  const Json status = StatusOnce([](const Json& s) { return s.value("database", Json()).value("state", "") == "ok"; });
  ASSERT_EQ(status["stations"][0]["station"], "line-a") << status.dump();
  EXPECT_TRUE(status["database"]["error"].is_null());
  EXPECT_TRUE(status["database"]["read"].is_string());

  struct Case {
    const char* Target;
    int Status;
    const char* Has;     // in the body
    const char* Asked;   // what the database was asked; "" for nothing
  };
  const Case cases[] = {
      {"/", 200, "page.js", ""},
      {"/page.js", 200, "createElementNS", ""},
      {"/page.css", 200, ".band", ""},
      {"/records?serial=20000417", 200, "\"serial\":\"20000417\"", "serial 20000417"},
      {"/records?serial=20%20000+417", 200, "20 000 417", "serial 20 000 417"},
      {"/records?id=0f8fad5b-d9cb-469f-a165-70867728950e", 200, "0f8fad5b", "id 0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"/records", 400, "serial=N", ""},
      {"/records?serial=", 400, "1 to 200", ""},
      {"/records?serial=1&id=2", 400, "serial=N", ""},
      {"/records?serial=%zz", 400, "serial=N", ""},
      {"/records?serial=%0a", 400, "serial=N", ""},     // a control character
      {"/records?serial=%ff%fe", 400, "serial=N", ""},  // not UTF-8
      {"/records?sn=1", 400, "serial=N", ""},
      {"/nothing", 404, "No such page", ""},
  };
  for (const Case& c : cases) {
    const std::size_t before = database_.Asked().size();
    const std::string answer = Get(server_->Port(), c.Target);
    EXPECT_EQ(StatusOf(answer), c.Status) << c.Target << "\n" << answer;
    EXPECT_NE(BodyOf(answer).find(c.Has), std::string::npos) << c.Target << "\n" << answer;
    // Every answer has the page's headers, a route of the page's own too.
    EXPECT_NE(answer.find("Content-Security-Policy: default-src 'self'"), std::string::npos) << c.Target;
    const std::vector<std::string> asked = database_.Asked();
    if (*c.Asked) {
      ASSERT_EQ(asked.size(), before + 1) << c.Target;
      EXPECT_EQ(asked.back(), c.Asked);
    } else {
      EXPECT_EQ(asked.size(), before) << c.Target << " asked the database";
    }
    if (c.Status == 400) {
      EXPECT_TRUE(Json::parse(BodyOf(answer), nullptr, false).contains("error")) << c.Target;
    }
  }
}

TEST_F(LinePage, ALookupNeedsTheTokenOffTheMachine) {
  PageSettings settings;
  settings.Token = "0123456789abcdef0123456789abcdef";
  Start(settings);
  const std::string refused = Get(server_->Port(), "/records?serial=7");
  EXPECT_EQ(StatusOf(refused), 401) << refused;
  EXPECT_NE(BodyOf(refused).find("The line's token is needed"), std::string::npos) << refused;
  EXPECT_TRUE(database_.Asked().empty());
  const std::string answered = Get(server_->Port(), "/records?serial=7&token=" + settings.Token);
  EXPECT_EQ(StatusOf(answered), 200) << answered;
  // The page's own files name the token, so that they load.
  EXPECT_NE(BodyOf(Get(server_->Port(), "/?token=" + settings.Token)).find("page.js?token=" + settings.Token),
            std::string::npos);
}

TEST_F(LinePage, ALostDatabaseIsSaidWithTheLastViewKeptUntilItIsBack) {
  Start();
  StatusOnce([](const Json& s) { return s.value("database", Json()).value("state", "") == "ok"; });
  database_.SetLost("the database cannot be reached: connection refused");
  const Json lost = StatusOnce([](const Json& s) { return s.value("database", Json()).value("state", "") == "lost"; });
  ASSERT_EQ(lost["database"]["state"], "lost") << lost.dump();
  EXPECT_EQ(lost["database"]["error"], "the database cannot be reached: connection refused");
  EXPECT_TRUE(lost["database"]["since"].is_string());
  EXPECT_EQ(lost["stations"][0]["station"], "line-a") << "the last view is kept";
  // A lookup meanwhile is told why, not left waiting.
  const std::string answer = Get(server_->Port(), "/records?serial=5");
  EXPECT_EQ(StatusOf(answer), 503) << answer;
  EXPECT_NE(BodyOf(answer).find("connection refused"), std::string::npos) << answer;

  database_.SetStatus({{"stations", Json::array({{{"station", "line-b"}, {"state", "ended"}}})}});
  database_.SetLost("");
  const Json back = StatusOnce([](const Json& s) { return s.value("database", Json()).value("state", "") == "ok"; });
  EXPECT_EQ(back["stations"][0]["station"], "line-b") << back.dump();
  EXPECT_TRUE(back["database"]["since"].is_null());
}

TEST_F(LinePage, AHungDatabaseHoldsUpNeitherThePageNorItsEnd) {
  PageSettings settings;
  settings.AnswerTimeout = 2000ms;
  LinePageSettings line;
  line.MaxLookups = 2;
  Start(settings, line);
  StatusOnce([](const Json& s) { return s.value("database", Json()).value("state", "") == "ok"; });
  database_.SetHung(true);
  // The page's thread is now stuck in a read; the server answers from the
  // last document.
  std::this_thread::sleep_for(100ms);
  const int reads = database_.StatusReads();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(StatusOf(Get(server_->Port(), "/status")), 200);
  EXPECT_EQ(StatusOf(Get(server_->Port(), "/")), 200);
  EXPECT_EQ(database_.StatusReads(), reads);
  // A read that has run two periods is said, with when it began; the last
  // view stays.
  const Json reading =
      StatusOnce([](const Json& s) { return s.value("database", Json()).value("state", "") == "reading"; });
  EXPECT_EQ(reading["database"]["state"], "reading") << reading.dump();
  EXPECT_TRUE(reading["database"]["since"].is_string()) << reading.dump();
  EXPECT_TRUE(reading["database"]["read"].is_string()) << reading.dump();
  EXPECT_EQ(reading["stations"].size(), 1u) << reading.dump();

  // Lookups wait for the database: two in the queue, the third told at once.
  std::string waited[2];
  std::thread askers[2];
  for (int i = 0; i < 2; ++i)
    askers[i] = std::thread([this, i, &waited] { waited[i] = Get(server_->Port(), "/records?serial=" + std::to_string(i)); });
  for (int i = 0; i < 1000 && source_->LookupsWaiting() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(source_->LookupsWaiting(), 2u);
  const std::string third = Get(server_->Port(), "/records?serial=9");
  EXPECT_EQ(StatusOf(third), 503) << third;
  EXPECT_NE(BodyOf(third).find("too many lookups"), std::string::npos) << third;
  // AnswerTimeout on the server's clock: the waiting two are told 503.
  Later(2500ms);
  for (std::thread& t : askers) t.join();
  for (const std::string& answer : waited) {
    EXPECT_EQ(StatusOf(answer), 503) << answer;
    EXPECT_NE(BodyOf(answer).find("no answer for this now"), std::string::npos) << answer;
  }
  // The end while the database still hangs: the server stops at once, the
  // page's thread when the call returns (a real database's own limit).
  server_->Stop();
  database_.SetHung(false);
  source_->Stop();
}

// Searches that never stop coming (each longer than a period) keep the
// queue of lookups full: the line's status is read all the same, a due read
// before the next lookup.
TEST_F(LinePage, AStreamOfLookupsDoesNotStarveTheStatusRead) {
  Start();
  StatusOnce([](const Json& s) { return s.value("database", Json()).value("state", "") == "ok"; });
  database_.SetLookupTime(40ms);
  std::atomic<bool> asking{true};
  std::vector<std::thread> askers;
  for (int i = 0; i < 4; ++i) {
    askers.emplace_back([this, i, &asking] {
      while (asking) Get(server_->Port(), "/records?serial=" + std::to_string(i));
    });
  }
  for (int i = 0; i < 1000 && source_->LookupsWaiting() < 2; ++i) std::this_thread::sleep_for(10ms);
  const int before = database_.StatusReads();
  int after = before;
  for (int i = 0; i < 500 && after < before + 3; ++i) {
    std::this_thread::sleep_for(20ms);
    after = database_.StatusReads();
  }
  asking = false;
  for (std::thread& t : askers) t.join();
  EXPECT_GE(after, before + 3) << "the status was read " << after - before << " times while lookups waited";
  EXPECT_FALSE(database_.Asked().empty());
}

TEST_F(LinePage, TheStreamSendsEachNewDocument) {
  Start();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server_->Port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->Port()) + "\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  database_.SetStatus({{"stations", Json::array({{{"station", "line-c"}, {"state", "not_reporting"}}})}});
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (received.find("not_reporting") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    received.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  EXPECT_NE(received.find("text/event-stream"), std::string::npos) << received;
  EXPECT_NE(received.find("\"station\":\"line-c\""), std::string::npos) << received;
}

}  // namespace
}  // namespace vireo::web::line_page_test
