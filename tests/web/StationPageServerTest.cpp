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
#include <string>
#include <thread>
#include <vector>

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

  // Returns a copy made under the lock, so a reader cannot see an edit half done and may keep the
  // view after later edits.
  station::StationView View() const override {
    std::lock_guard lock(mutex_);
    return view_;
  }
  // Returns at once if the revision already differs from `seen`, otherwise after an edit or the
  // time-out. A result equal to `seen` means that nothing changed: with revision 1, a call with
  // seen = 1 gives 2 after one Change(), or 1 when the time runs out.
  std::uint64_t WaitForChange(std::uint64_t seen, std::chrono::milliseconds timeout) const override {
    std::unique_lock lock(mutex_);
    // The predicate is tested before the first sleep as well, so an edit made just before this
    // call is not missed and a spurious wake-up does not end the wait.
    changed_.wait_for(lock, timeout, [&] { return view_.Revision != seen; });
    return view_.Revision;
  }
  // Applies the edit and raises the revision by one, even if the edit altered nothing. The edit
  // runs with the mutex held, so it must not call View() or Change() on the same station: the
  // mutex is not recursive.
  template <typename Edit>
  void Change(Edit change) {
    {
      std::lock_guard lock(mutex_);
      change(view_);
      // Raised under the same lock as the edit: whoever reads the new number also finds the new
      // contents.
      ++view_.Revision;
    }
    // Called after the lock is released, so that a woken thread need not wait for it again, and
    // for all, since several threads may be waiting.
    changed_.notify_all();
  }

 private:
  // Mutable because the const readers have to lock it and wait on the condition; it guards view_,
  // including its Revision.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  station::StationView view_;
};

// The view that the expected values in the tests are taken from. The totals agree with the two
// ports: 2 + 1 passed and 0 + 1 failed make 3 and 1, so 4 boards and a yield of 75 %.
station::StationView LineOfTwo() {
  station::StationView view;
  view.Command = "upgrade";
  // A file name that is also markup: a page that pasted it in as HTML would run it. Its "onerror"
  // also serves as a mark to search for in answers that must not show the station.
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
  // connect() returns once the system has completed the handshake, which can be before the server
  // has accepted the connection. Tests that depend on the server knowing of it wait with
  // ConnectionsBecome().
  explicit Viewer(unsigned short port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Set before connecting, because TCP settles the window scaling in the handshake. 0 keeps the
    // system's default size; a small buffer makes a viewer that does not read fill up early.
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  // Close() leaves -1 behind, so the descriptor is not closed a second time, when its number might
  // already belong to another socket.
  ~Viewer() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The descriptor has one owner. Declaring these also leaves the class without a move, so a
  // container has to hold viewers by pointer.
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  bool Connected() const { return connected_; }
  // What of `bytes` the system took within 5 s (-1: the connection has ended).
  ssize_t SendSome(const std::string& bytes) {
    pollfd p{fd_, POLLOUT, 0};
    // A time-out gives 0, not -1, so a caller that loops must treat both as a reason to stop.
    if (::poll(&p, 1, 5000) <= 0) return 0;
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test program. MSG_DONTWAIT takes what fits and returns.
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  // Fails the test unless the system takes all the bytes in one call. The assertion returns from
  // Send() alone, so the calling test runs on after a failure.
  void Send(const std::string& bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }

  // Reads until `until` is in what came, the connection ends, or `within`
  // passes; all that came so far.
  const std::string& ReadUntil(const std::string& until, std::chrono::milliseconds within = 5000ms) {
    // Real time, not the test's clock: Later() neither shortens nor lengthens this wait.
    const auto deadline = std::chrono::steady_clock::now() + within;
    // Only the new bytes are searched: a stream may bring megabytes.
    std::size_t from = 0;
    // Looks at what is already held before reading, so a mark left from an earlier answer ends the
    // call at once. Forget() prevents that.
    while (received_.find(until, from) == std::string::npos && !ended_) {
      // Steps back by the length of the mark, which may be split between two reads. With 100 bytes
      // held and a mark of 3, the next search starts at 97 and still finds a mark that began at
      // 98.
      from = received_.size() > until.size() ? received_.size() - until.size() : 0;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // The remainder is cut to whole milliseconds, so less than one counts as none and poll() is
      // not called with 0.
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      // 0 is an orderly close and a negative value an error such as a reset; both count as the end
      // of the connection.
      if (n <= 0) {
        ended_ = true;
        break;
      }
      received_.append(chunk, static_cast<std::size_t>(n));
    }
    // A reference to the buffer itself: later reads add to it and Forget() empties it, so a caller
    // checks it before either.
    return received_;
  }
  // The whole answer of a request after which the server closes.
  const std::string& ReadToEnd() { return ReadUntil(std::string(1, '\0')); }
  bool Ended() const { return ended_; }
  void Close() {
    ::close(fd_);
    fd_ = -1;
  }
  // Tells the server that no more requests will come, while this side could still receive.
  void ShutDownSending() { ::shutdown(fd_, SHUT_WR); }
  // Drops the bytes but not ended_: once the connection is over, it stays over.
  void Forget() { received_.clear(); }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool ended_ = false;
  std::string received_;
};

// The Host header a browser on the machine sends.
std::string HostLine(unsigned short port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

// Uses a new connection for each request and asks the server to close it, which is what lets
// ReadToEnd() return before its 5 s are up. `more` holds whole header lines, each with its own
// line end, such as "Authorization: Bearer 0000\r\n".
std::string Get(unsigned short port, const std::string& target, const std::string& more = "") {
  Viewer viewer(port);
  viewer.Send("GET " + target + " HTTP/1.1\r\n" + HostLine(port) + "Connection: close\r\n" + more + "\r\n");
  return viewer.ReadToEnd();
}

// Gives the bytes after the blank line, as sent, or an empty string if the headers never ended.
std::string BodyOf(const std::string& answer) {
  const std::size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// The view of the last complete event of a stream.
nlohmann::json LastEvent(const std::string& stream) {
  // Works backwards from the last blank line, so an event that has only partly arrived behind it
  // is left out.
  const std::size_t end = stream.rfind("\n\n");
  const std::size_t data = stream.rfind("data: ", end);
  if (end == std::string::npos || data == std::string::npos) return nullptr;
  // The 6 is the length of "data: ": in "data: {}\n\n" the end is at 8, so 8 - 0 - 6 leaves the 2
  // characters of "{}". With exceptions off, bad JSON gives a discarded value, which fails
  // is_object() just as the null above does.
  return nlohmann::json::parse(stream.substr(data + 6, end - data - 6), nullptr, false);
}

// Each test calls Start() itself, so that it can choose settings or edit the station before the
// server first sees them.
class StationPage : public ::testing::Test {
 protected:
  // Every time-out is measured on the test's clock, which stands still
  // until Later() moves it on; the server looks at them every 10 ms.
  void Start(PageSettings settings = {}) {
    // The settings are a copy, in which Now and Sweep are replaced whatever the caller set. The
    // function reads members of the fixture, which therefore have to outlive the server.
    settings.Now = [this] { return base_ + std::chrono::milliseconds(skewMs_.load()); };
    settings.Sweep = 10ms;
    std::string error;
    server_ = StationPageServer::Listen(settings, error);
    ASSERT_TRUE(server_) << error;
    server_->Serve(station_);
  }
  std::string Host() const { return HostLine(server_->Port()); }
  // Polls for up to 500 × 10 ms = 5 s of real time, since the server accepts and drops connections
  // on its own schedule. It returns as soon as the count fits, so it does not show that the count
  // stays there.
  bool ConnectionsBecome(std::size_t count) {
    for (int i = 0; i < 500 && server_->Connections() != count; ++i) std::this_thread::sleep_for(10ms);
    return server_->Connections() == count;
  }

  void Later(std::chrono::milliseconds span) {
    // The steps add up: Later(900ms) followed by Later(200ms) puts the clock 1.1 s ahead.
    skewMs_ += span.count();
    // Two sweeps of the server's.
    std::this_thread::sleep_for(50ms);
  }

  const std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
  // Atomic because the server reads it through Now while the test thread changes it.
  std::atomic<std::int64_t> skewMs_{0};
  StandInStation station_{LineOfTwo()};
  // Declared last and so destroyed first: the server uses the station and the clock above until it
  // is gone.
  std::unique_ptr<StationPageServer> server_;
};

TEST_F(StationPage, StatusIsTheViewAsJson) {
  Start();
  const std::string answer = Get(server_->Port(), "/status");
  // rfind() with position 0 can match only at the very start, so this asks whether the answer
  // begins with the status line. The other tests use the same form.
  ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_NE(answer.find("Content-Type: application/json"), std::string::npos);
  const nlohmann::json doc = nlohmann::json::parse(BodyOf(answer));
  EXPECT_EQ(doc["file"], "/srv/line/<img src=x onerror=alert(1)>.fw");
  EXPECT_EQ(doc["device_id"], 17);
  EXPECT_EQ(doc["operator"], "Ana");
  EXPECT_EQ(doc["passed"], 3);
  EXPECT_EQ(doc["failed"], 1);
  EXPECT_EQ(doc["boards"], 4);
  // 3 passed out of 3 + 1 boards.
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
  // LineOfTwo() sets no time left for this port, and the page must be able to tell that from a
  // time of 0.
  EXPECT_TRUE(failed["seconds_left"].is_null());
}

TEST_F(StationPage, AnswersEveryRequestAsARead_onlyPage) {
  Start();
  // Built after Start(), since Host() needs the port. The binary row states its length of 11
  // because it contains zero bytes, at which a plain C string would end. The last four rows do not
  // ask for a close, yet the connection must end for them too.
  const struct {
    const char* name;
    std::string request;
    const char* status;
    const char* type;  // nullptr: not checked
  } rows[] = {
      {"page", "GET / HTTP/1.1\r\n" + Host() + "Connection: close\r\n\r\n", "200", "text/html"},
      {"script", "GET /page.js HTTP/1.1\r\n" + Host() + "Connection: close\r\n\r\n", "200", "text/javascript"},
      {"style", "GET /page.css HTTP/1.1\r\n" + Host() + "Connection: close\r\n\r\n", "200", "text/css"},
      {"unknown", "GET /admin HTTP/1.1\r\n" + Host() + "Connection: close\r\n\r\n", "404", nullptr},
      {"post", "POST /status HTTP/1.1\r\n" + Host() + "Content-Length: 3\r\nConnection: close\r\n\r\nabc", "405", nullptr},
      {"put", "PUT / HTTP/1.1\r\n" + Host() + "Content-Length: 0\r\nConnection: close\r\n\r\n", "405", nullptr},
      {"delete", "DELETE /events HTTP/1.1\r\n" + Host() + "Connection: close\r\n\r\n", "405", nullptr},
      {"not http", "HELLO THERE\r\n\r\n", "400", nullptr},
      {"bad version", "GET / HTTP/9\r\n\r\n", "400", nullptr},
      {"binary", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "\r\n\r\n", "400", nullptr},
      {"huge header", "GET / HTTP/1.1\r\n" + Host() + "X-Fill: " + std::string(20000, 'a') + "\r\n\r\n", "400", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Viewer viewer(server_->Port());
    viewer.Send(row.request);
    const std::string& answer = viewer.ReadToEnd();
    EXPECT_EQ(answer.rfind(std::string("HTTP/1.1 ") + row.status, 0), 0u) << answer.substr(0, 200);
    // Checked for errors as well as pages: a refusal must carry the same protective headers.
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
  viewer.Send("HEAD /status HTTP/1.1\r\n" + Host() + "Connection: close\r\n\r\n");
  const std::string& answer = viewer.ReadToEnd();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u);
  // The read lasts until the server closes, so a body sent late would be caught here too.
  EXPECT_EQ(BodyOf(answer), "");
  EXPECT_EQ(answer.find("ttyUSB"), std::string::npos);
}

TEST_F(StationPage, AStrangerHasAFewSecondsForItsRequestAViewerItsReadTimeout) {
  PageSettings settings;
  settings.HeaderTimeout = 3s;
  settings.ReadTimeout = 30s;
  Start(settings);
  const std::string request = "GET /status HTTP/1.1\r\n" + Host() + "\r\n";
  // The rows differ in how far a request gets before it stalls. None of them completes a request
  // after the timing starts, so what is measured is the wait alone.
  const struct {
    const char* name;
    std::size_t bytes;  // of `request` sent at once, then one more each 1 s (slowloris)
    bool answeredFirst;  // a whole request first: a viewer, with its ReadTimeout
    std::chrono::milliseconds closedAfter;
  } rows[] = {
      {"sends nothing", 0, false, 3s},
      {"half a request line", 8, false, 3s},
      {"a byte a second", 1, false, 3s},
      {"all but the end of the headers", request.size() - 2, false, 3s},
      {"a viewer between requests", 0, true, 30s},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Viewer viewer(server_->Port());
    // Its time counts from its arrival.
    ASSERT_TRUE(ConnectionsBecome(1));
    if (row.answeredFirst) {
      viewer.Send(request);
      // Waiting for text from the body shows that the request was answered, after which the longer
      // time-out applies.
      ASSERT_NE(viewer.ReadUntil("\"ports\"").find("HTTP/1.1 200"), std::string::npos);
      viewer.Forget();
    }
    // For the rows with 0 bytes this sends an empty string, which send() reports as 0 and Send()
    // accepts.
    viewer.Send(request.substr(0, row.bytes));
    std::size_t sent = row.bytes;
    // Up to a moment before the time-out: still open, and nothing said.
    for (auto waited = 0ms; waited + 1s < row.closedAfter; waited += 1s) {
      Later(1s);
      // Only the row that starts with 1 byte gets here: it adds "E" after 1 s and "T" after 2 s.
      // It must still be closed at 3 s, so a new byte must not restart the time.
      if (row.bytes > 0 && row.bytes < 4) viewer.Send(request.substr(sent++, 1));
    }
    // For a limit of 3 s the loop has made 2 steps, so this reaches 2.9 s and the next step 3.1 s.
    // For 30 s it is 29 steps, then 29.9 s and 30.1 s.
    Later(900ms);
    ASSERT_TRUE(ConnectionsBecome(1));
    Later(200ms);
    EXPECT_TRUE(ConnectionsBecome(0));
    // The connection is closed without a word, not with an error answer.
    EXPECT_EQ(viewer.ReadToEnd(), "");
    EXPECT_TRUE(viewer.Ended());
  }
}

TEST_F(StationPage, EveryRefusalClosesItsConnection) {
  PageSettings settings;
  settings.Token = "0123456789abcdef0123456789abcdef";
  Start(settings);
  // The post and the foreign name carry the right token, so their 405 and 421 cannot be mistaken
  // for the refusal of a missing token.
  const struct {
    const char* name;
    std::string request;  // none asks to close
    const char* status;
  } rows[] = {
      {"no token", "GET /status HTTP/1.1\r\n" + Host() + "\r\n", "401"},
      {"post", "POST /status?token=" + settings.Token + " HTTP/1.1\r\n" + Host() + "Content-Length: 0\r\n\r\n", "405"},
      {"not http", "HELLO\r\n\r\n", "400"},
      {"another site's name", "GET /status?token=" + settings.Token + " HTTP/1.1\r\nHost: rebound.example:80\r\n\r\n",
       "421"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Viewer viewer(server_->Port());
    // The same request again behind it: never answered.
    viewer.Send(row.request + row.request);
    const std::string& answer = viewer.ReadToEnd();
    EXPECT_EQ(answer.rfind(std::string("HTTP/1.1 ") + row.status, 0), 0u) << answer.substr(0, 200);
    // Searching from position 1 skips the first status line, so any hit would be a second answer.
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos);
    EXPECT_NE(answer.find("Connection: close"), std::string::npos);
    EXPECT_TRUE(viewer.Ended());
  }
  EXPECT_TRUE(ConnectionsBecome(0));
}

TEST_F(StationPage, PipelinedRequestsWithoutTheTokenGetOneAnswer) {
  PageSettings settings;
  settings.Token = "0123456789abcdef0123456789abcdef";
  Start(settings);
  Viewer viewer(server_->Port());
  // Requests near the header limit, one after the other without waiting.
  const std::string one = "GET /status HTTP/1.1\r\n" + Host() + "X-Fill: " + std::string(7900, 'a') + "\r\n\r\n";
  std::string many;
  for (int i = 0; i < 64; ++i) many += one;
  // 64 requests of about 8,000 bytes come to some 500 KB, more than the sockets may hold, so
  // sending and reading must go on together. The sender uses just the descriptor and the reader
  // the buffer and ended_, so they need no lock.
  std::thread sender([&] {
    // The server stops reading after the first: a send fails then.
    std::size_t at = 0;
    while (at < many.size()) {
      const ssize_t n = viewer.SendSome(many.substr(at, 65536));
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
  });
  const std::string& answers = viewer.ReadToEnd();
  // The thread refers to `viewer` and `many`, so it has to finish before they go out of scope.
  sender.join();
  EXPECT_EQ(answers.rfind("HTTP/1.1 401", 0), 0u);
  EXPECT_EQ(answers.find("HTTP/1.1", 1), std::string::npos);
  EXPECT_TRUE(viewer.Ended());
}

TEST_F(StationPage, AnswersSeveralRequestsOnOneConnection) {
  Start();
  Viewer viewer(server_->Port());
  // Both requests go out in one send and just the second asks for a close, so the first answer
  // must leave the connection open and the bytes behind it unspoilt.
  viewer.Send("GET /page.css HTTP/1.1\r\n" + Host() + "\r\nGET /status HTTP/1.1\r\n" + Host() + "Connection: close\r\n\r\n");
  const std::string& answers = viewer.ReadToEnd();
  EXPECT_EQ(answers.rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_NE(answers.find("\"ports\""), std::string::npos);
}

TEST_F(StationPage, OffTheMachineEveryRequestNeedsTheToken) {
  // Setting a token is enough to make it required: the address stays at its default here.
  const std::string token = "0123456789abcdef0123456789abcdef";
  PageSettings settings;
  settings.Token = token;
  Start(settings);
  EXPECT_NE(server_->Url().find("?token=" + token), std::string::npos);
  // The near misses matter: "wrong" has the right length and differs in its last character, and
  // "shorter" is the first 16 of the 32 characters. In the absolute form the token has to be found
  // in the query of a whole URL.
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
      {"bearer in small letters", "/status", "Authorization: bearer " + token + "\r\n", "200"},
      {"absolute form", "http://127.0.0.1:" + std::to_string(server_->Port()) + "/status?token=" + token, "", "200"},
      {"absolute form without", "http://127.0.0.1:" + std::to_string(server_->Port()) + "/status", "", "401"},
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
  // Without the token in these links the browser would get a 401 for both files, as the "script
  // without" row shows for one.
  EXPECT_NE(page.find("page.js?token=" + token), std::string::npos);
  EXPECT_NE(page.find("page.css?token=" + token), std::string::npos);
}

TEST_F(StationPage, OnEveryNetworkTheAddressNamesTheMachineAndCarriesTheToken) {
  PageSettings settings;
  settings.Address = "0.0.0.0";
  settings.Token = "0123456789abcdef0123456789abcdef";
  Start(settings);
  char name[256] = {};
  // One byte less than the zero-filled array, so the name ends in a zero even if it was cut short.
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  EXPECT_EQ(server_->Url(), "http://" + std::string(name) + ":" + std::to_string(server_->Port()) +
                                "/?token=0123456789abcdef0123456789abcdef");
  EXPECT_EQ(Get(server_->Port(), "/status").rfind("HTTP/1.1 401", 0), 0u);
  EXPECT_EQ(Get(server_->Port(), "/status?token=" + settings.Token).rfind("HTTP/1.1 200", 0), 0u);
  // Off loopback the token decides, whatever name the screen opened.
  Viewer named(server_->Port());
  // The same kind of foreign name is refused with 421 when the server listens on loopback.
  named.Send("GET /status?token=" + settings.Token + " HTTP/1.1\r\nHost: line3-pc.plant.example:" +
             std::to_string(server_->Port()) + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(named.ReadToEnd().rfind("HTTP/1.1 200", 0), 0u);
}

// Searches the sources as plain text and starts no server. A forbidden word counts even inside a
// comment of the script, and "http" also catches "https".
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
  viewer.Send("GET /events HTTP/1.1\r\n" + Host() + "Accept: text/event-stream\r\n\r\n");
  // Header lines end in "\r\n", so "\n\n" cannot match the end of the headers, only that of
  // something in the stream.
  viewer.ReadUntil("\n\n", 5000ms);
  const std::string& head = viewer.ReadUntil("}\n\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos);
  ASSERT_TRUE(LastEvent(head).is_object()) << head;
  EXPECT_EQ(LastEvent(head)["passed"], 3);
  // `head` refers to the viewer's buffer and is empty from here on, so its checks come first.
  viewer.Forget();

  station_.Change([](station::StationView& view) {
    view.Total.Passed = 4;
    view.Ports[0].Phase = station::PortPhase::Leaving;
  });
  const nlohmann::json event = LastEvent(viewer.ReadUntil("}\n\n"));
  // An empty mark is found at once, so this prints what has come without waiting for more.
  ASSERT_TRUE(event.is_object()) << viewer.ReadUntil("");
  EXPECT_EQ(event["passed"], 4);
  EXPECT_EQ(event["ports"][0]["state"], "leaving");

  // The station's end goes out before the connection closes.
  station_.Change([](station::StationView& view) { view.Ended = true; });
  // Stops right after the change, with no pause: the server has to send the last view before it
  // closes.
  server_->Stop();
  const std::string& rest = viewer.ReadToEnd();
  // The buffer still holds the event before, but LastEvent() takes the last one.
  EXPECT_EQ(LastEvent(rest)["ended"], true);
  EXPECT_TRUE(viewer.Ended());
}

TEST_F(StationPage, AnIdleStreamHearsAHeartbeat) {
  PageSettings settings;
  // The test never calls Later(), so this interval has to pass on real time.
  settings.Heartbeat = 100ms;
  Start(settings);
  Viewer viewer(server_->Port());
  viewer.Send("GET /events HTTP/1.1\r\n" + Host() + "\r\n");
  viewer.ReadUntil("}\n\n");
  // Removes the first view, so that the wait below is for the heartbeat alone.
  viewer.Forget();
  EXPECT_NE(viewer.ReadUntil(": still here\n\n").find(": still here"), std::string::npos);
}

TEST_F(StationPage, AStalledViewerHoldsUpNobodyAndIsDropped) {
  // Views of about 2 MB, which no socket buffer takes whole.
  station_.Change([](station::StationView& view) {
    // 1 << 20 is 1,048,576 characters for each of the two ports. Done before Start(), so even the
    // first event is that large.
    for (station::PortView& port : view.Ports) port.LastLine = std::string(1 << 20, 'x');
  });
  // The time-out runs on the test's clock: the live viewer, however slow
  // a busy machine makes its reader, is never dropped for it; the stalled
  // one is once the clock has gone past it.
  PageSettings settings;
  settings.WriteTimeout = 500ms;
  Start(settings);
  Viewer stalled(server_->Port(), 4096);
  stalled.Send("GET /events HTTP/1.1\r\n" + Host() + "\r\n");  // and never reads
  ASSERT_TRUE(ConnectionsBecome(1));

  // The station changes on; other viewers get their answers and events (a
  // viewer that reads all along, on a thread of its own).
  Viewer live(server_->Port());
  live.Send("GET /events HTTP/1.1\r\n" + Host() + "\r\n");
  // A plain bool will do: the thread writes it and the test reads it only after join().
  bool liveSawTheLast = false;
  std::thread reader([&] {
    // The last of the 20 changes sets 100 + 19 = 119. Views in between may be skipped; the newest
    // must arrive.
    liveSawTheLast = live.ReadUntil("\"passed\":119", 20000ms).find("\"passed\":119") != std::string::npos;
    // And the rest of that view: a viewer that stops reading is dropped too.
    live.Forget();
    live.ReadUntil("}\n\n", 20000ms);
  });
  for (int change = 0; change < 20; ++change) {
    station_.Change([change](station::StationView& view) { view.Total.Passed = 100 + change; });
    std::this_thread::sleep_for(5ms);
  }
  const std::string status = Get(server_->Port(), "/status");
  EXPECT_EQ(nlohmann::json::parse(BodyOf(status), nullptr, false)["passed"], 119);
  // Joined before the clock moves on: a live viewer still in the middle of a view could otherwise
  // run into the write time-out as well.
  reader.join();
  EXPECT_TRUE(liveSawTheLast);

  // The stalled viewer's write never finishes: it is dropped.
  Later(600ms);
  EXPECT_TRUE(ConnectionsBecome(1)) << server_->Connections();  // the live viewer's alone
}

TEST_F(StationPage, ViewersBeyondTheCapAreToldToComeBack) {
  PageSettings settings;
  settings.MaxConnections = 2;
  Start(settings);
  Viewer first(server_->Port()), second(server_->Port());
  first.Send("GET /events HTTP/1.1\r\n" + Host() + "\r\n");
  second.Send("GET /events HTTP/1.1\r\n" + Host() + "\r\n");
  // A first event from both shows that their streams hold the two places before the third viewer
  // comes.
  first.ReadUntil("}\n\n");
  second.ReadUntil("}\n\n");
  for (const char* target : {"/status", "/"}) {
    SCOPED_TRACE(target);
    Viewer third(server_->Port());
    third.Send(std::string("GET ") + target + " HTTP/1.1\r\n" + Host() + "\r\n");
    // The third viewer did not ask for a close, so that this read ends shows that the server
    // closes after the 503.
    const std::string& answer = third.ReadToEnd();
    EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer.substr(0, 200);
    EXPECT_NE(answer.find("Retry-After: 2"), std::string::npos);
    EXPECT_EQ(answer.find("ttyUSB"), std::string::npos);
    EXPECT_TRUE(third.Ended());
  }
  EXPECT_TRUE(ConnectionsBecome(2));
  // A viewer that closes its stream makes room at once: no write to it has
  // to fail first (the next heartbeat is far off).
  first.Close();
  EXPECT_TRUE(ConnectionsBecome(1));
  EXPECT_EQ(Get(server_->Port(), "/status").rfind("HTTP/1.1 200", 0), 0u);
}

TEST_F(StationPage, AViewerThatClosedItsStreamIsGoneAtOnce) {
  PageSettings settings;
  // So far off that no write happens during the test: the server has to notice the end of the
  // viewer's input, not a failed send.
  settings.Heartbeat = 600s;
  Start(settings);
  for (const bool halfClose : {false, true}) {
    SCOPED_TRACE(halfClose ? "shut down its sending side" : "closed");
    Viewer viewer(server_->Port());
    viewer.Send("GET /events HTTP/1.1\r\n" + Host() + "\r\n");
    viewer.ReadUntil("}\n\n");
    ASSERT_TRUE(ConnectionsBecome(1));
    if (halfClose) {
      // The viewer could still receive, but the end of its input is to count as leaving, just like
      // a full close.
      viewer.ShutDownSending();
    } else {
      viewer.Close();
    }
    EXPECT_TRUE(ConnectionsBecome(0));
  }
}

// The token holder's answers while strangers fill their allowance over and
// over: connections that send nothing, and a byte a second.
TEST_F(StationPage, StrangersNeverTakeTheTokenHoldersPlace) {
  PageSettings settings;
  settings.Token = "0123456789abcdef0123456789abcdef";
  Start(settings);
  // No "Connection: close", because the early viewer sends this again and again on the same
  // connection.
  const std::string asks = "GET /status?token=" + settings.Token + " HTTP/1.1\r\n" + Host() + "\r\n";
  // A viewer here before them, on one connection all along.
  Viewer early(server_->Port());
  early.Send(asks);
  ASSERT_NE(early.ReadUntil("\"ports\"").find("HTTP/1.1 200"), std::string::npos);
  early.Forget();

  // Kept in a vector so that the connections stay open until the end; by pointer, since a Viewer
  // can be neither copied nor moved.
  std::vector<std::unique_ptr<Viewer>> strangers;
  for (int i = 0; i < 40; ++i) {
    strangers.push_back(std::make_unique<Viewer>(server_->Port()));
    if (i % 2 == 1) strangers.back()->Send("G");
    // True for i = 9, 19, 29 and 39, so the early viewer asks four times while the strangers pile
    // up.
    if (i % 10 == 9) {
      // The early viewer, between strangers arriving.
      early.Send(asks);
      EXPECT_NE(early.ReadUntil("\"ports\"").find("HTTP/1.1 200"), std::string::npos);
      early.Forget();
    }
  }
  EXPECT_LE(server_->Strangers(), settings.MaxStrangers);
  // Viewers that come now: every one answered.
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    const std::string answer = Get(server_->Port(), "/status?token=" + settings.Token);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 300);
    // A slowloris's next byte, and a newcomer that sends nothing.
    for (int j = 1; j < 40; j += 2) strangers[static_cast<std::size_t>(j)]->SendSome("E");
    // One more stranger per round brings them to 40 + 20 = 60. The bytes above go through
    // SendSome(), whose errors are ignored, because some of those strangers have already been cut
    // off.
    strangers.push_back(std::make_unique<Viewer>(server_->Port()));
  }
  // The strangers pushed out were told to come back later, before anyone
  // else saw a thing of the station.
  std::size_t toldLater = 0;
  for (const auto& stranger : strangers) {
    // Strangers that are still connected have heard nothing, so the wait for each is kept short.
    const std::string& heard = stranger->ReadUntil("\r\n\r\n", 100ms);
    if (heard.rfind("HTTP/1.1 503", 0) == 0) ++toldLater;
    EXPECT_EQ(heard.find("ttyUSB"), std::string::npos);
  }
  // At least 30 of the 60 must have been given the 503 and not just a closed connection.
  EXPECT_GE(toldLater, strangers.size() / 2);
  EXPECT_LE(server_->Connections(), settings.MaxConnections + 2 * settings.MaxStrangers);
}

// A browser that reached this port under another site's name would let that site read the answer,
// so on loopback the Host must be one of the machine's own names together with the right port.
TEST_F(StationPage, OnLoopbackOnlyThePagesOwnNamesAreAnswered) {
  Start();
  const std::string port = std::to_string(server_->Port());
  // The rows leave their headers open; the close and the blank line are added when they are sent.
  // The row without a Host uses HTTP/1.0, which does not require one. In the last row the Host is
  // right and the name in the target is not, so both have to be checked.
  const struct {
    const char* name;
    std::string request;
    const char* status;
  } rows[] = {
      {"the address", "GET /status HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n", "200"},
      {"localhost", "GET /status HTTP/1.1\r\nHost: localhost:" + port + "\r\n", "200"},
      {"localhost in capitals", "GET /status HTTP/1.1\r\nHost: LocalHost:" + port + "\r\n", "200"},
      {"IPv6 loopback", "GET /status HTTP/1.1\r\nHost: [::1]:" + port + "\r\n", "200"},
      {"absolute form", "GET http://localhost:" + port + "/status HTTP/1.1\r\nHost: localhost:" + port + "\r\n", "200"},
      {"absolute form, no path", "GET http://127.0.0.1:" + port + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n",
       "200"},
      {"another site's name", "GET /status HTTP/1.1\r\nHost: rebound.example:" + port + "\r\n", "421"},
      {"a name that resolves here", "GET /status HTTP/1.1\r\nHost: localhost.example:" + port + "\r\n", "421"},
      {"another port", "GET /status HTTP/1.1\r\nHost: localhost:1\r\n", "421"},
      {"no port", "GET /status HTTP/1.1\r\nHost: localhost\r\n", "421"},
      {"no Host", "GET /status HTTP/1.0\r\n", "421"},
      {"the page", "GET / HTTP/1.1\r\nHost: rebound.example:" + port + "\r\n", "421"},
      {"stream", "GET /events HTTP/1.1\r\nHost: rebound.example:" + port + "\r\n", "421"},
      {"absolute form of another site", "GET http://rebound.example:" + port + "/status HTTP/1.1\r\nHost: localhost:" +
           port + "\r\n", "421"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Viewer viewer(server_->Port());
    viewer.Send(row.request + "Connection: close\r\n\r\n");
    const std::string& answer = viewer.ReadToEnd();
    EXPECT_EQ(answer.rfind(std::string("HTTP/1.1 ") + row.status, 0), 0u) << answer.substr(0, 200);
    EXPECT_NE(answer.find("Content-Security-Policy: default-src 'self'; frame-ancestors 'none'"), std::string::npos);
    EXPECT_NE(answer.find("X-Frame-Options: DENY"), std::string::npos);
    if (std::string(row.status) == "200") {
      // A 200 may be the JSON of /status or the page itself, which is what an absolute URL without
      // a path stands for.
      EXPECT_TRUE(answer.find("ttyUSB") != std::string::npos || answer.find("<!DOCTYPE html>") != std::string::npos);
    } else {
      for (const char* secret : {"ttyUSB", "onerror", "Ana", "9f2c4e8a", "ports"})
        EXPECT_EQ(answer.find(secret), std::string::npos) << secret;
    }
  }
}

// Bytes of a stream that the system took but the viewer does not: dropped
// after WriteTimeout though every write finished, or at once past the bound.
TEST_F(StationPage, AStreamWhoseBytesWaitInTheSystemIsDropped) {
  for (const bool byTheBound : {false, true}) {
    SCOPED_TRACE(byTheBound ? "more waiting than the bound" : "waiting longer than the write time-out");
    PageSettings settings;
    settings.WriteTimeout = 5s;
    settings.MinEventGap = 0ms;
    settings.Heartbeat = 600s;
    if (byTheBound) settings.MaxQueuedBytes = 1;  // then two views
    Start(settings);
    // The small buffer fills after a few views, and the rest waits on the server's side, where
    // each write still succeeds.
    Viewer stalled(server_->Port(), 4096);
    stalled.Send("GET /events HTTP/1.1\r\n" + Host() + "\r\n");  // and never reads
    ASSERT_TRUE(ConnectionsBecome(1));
    // Views of some 2 KB: together more than the viewer's buffer, and far
    // less than the system's for the server's side.
    for (int change = 0; change < 12; ++change) {
      station_.Change([change](station::StationView& view) {
        view.Total.Passed = 100 + change;
        view.Ports[0].LastLine = std::string(1500, 'x');
      });
      std::this_thread::sleep_for(20ms);
    }
    if (byTheBound) {
      // The clock has not moved, so the time-out cannot be what dropped the viewer: it must be the
      // bound on waiting bytes.
      EXPECT_TRUE(ConnectionsBecome(0));
    } else {
      Later(4s);
      // At 4 s the viewer is within its 5 s and must still be there; the next step reaches 5.1 s.
      EXPECT_EQ(server_->Connections(), 1u);
      Later(1100ms);
      EXPECT_TRUE(ConnectionsBecome(0));
    }
    // Ends this round's server before Start() makes the next one. The station and the clock keep
    // their state, so the second round begins 5.1 s ahead, which does no harm because time-outs
    // depend on differences.
    server_.reset();
  }
}

// Needs no fixture: Listen() alone takes the port, and neither server ever serves a station.
TEST(StationPageListen, APortInUseIsSaidSo) {
  std::string error;
  const auto first = StationPageServer::Listen({}, error);
  ASSERT_TRUE(first) << error;
  PageSettings settings;
  // `first` must stay alive through the test, since it is what holds this port.
  settings.Port = first->Port();
  EXPECT_FALSE(StationPageServer::Listen(settings, error));
  EXPECT_EQ(error, "127.0.0.1:" + std::to_string(first->Port()) + " is in use by another program");

  // Listen() takes a numeric address and does not look up names. The port is still the busy one,
  // yet the message must be about the address.
  settings.Address = "station-7";
  EXPECT_FALSE(StationPageServer::Listen(settings, error));
  EXPECT_EQ(error, "\"station-7\" is not an IP address to listen on");
}

}  // namespace
}  // namespace vireo::web
