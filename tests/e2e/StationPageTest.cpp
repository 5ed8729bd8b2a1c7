// vireo-boot --watch --serve: the station's live page, in a real browser,
// against simulated boards on pseudo-terminals: one that passes, one whose
// every flash page is refused, one slow enough to be still running when
// the page is first read. Then the slow one finishes and the same page,
// never reloaded, shows it.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "devsim/FaultPlan.h"
#include "devsim/Simulator.h"
#include "support/ChildProcess.h"
#include "support/HeadlessBrowser.h"
#include "support/PackageBuilder.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace vireo {
namespace {

using namespace std::chrono_literals;
using test::Bytes;

// Flash: 24 pages of 128 bytes, so that a slow board runs for seconds.
Bytes PagePackage() {
  Bytes flash(24 * 128);
  for (std::size_t i = 0; i < flash.size(); ++i) flash[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return test::PackageBuilder().Header(5, 128, 16, 256).Region(0x01, flash).Region(0x02, Bytes(16, 0x5A)).Trailer().Build();
}

// What the page shows, read from its DOM.
constexpr const char* kShown = R"JS(JSON.stringify({
  updates: Number(document.body.dataset.updates),
  link: document.body.dataset.link,
  linkText: document.getElementById('link').textContent,
  station: document.getElementById('station-name').textContent,
  shift: document.getElementById('shift').textContent,
  file: document.getElementById('file').textContent,
  passed: document.getElementById('passed').textContent,
  failed: document.getElementById('failed').textContent,
  interrupted: document.getElementById('interrupted').textContent,
  total: document.getElementById('total').textContent,
  yield: document.getElementById('yield').textContent,
  pareto: document.getElementById('pareto').textContent,
  grey: getComputedStyle(document.getElementById('ports')).filter,
  text: document.body.innerText,
  warnings: [...document.querySelectorAll('.warning')].map(w => w.innerText),
  images: document.querySelectorAll('img').length,
  sameLoad: window.sameLoad === 42,
  tiles: [...document.querySelectorAll('.tile')].map(t => ({
    shown: t.dataset.shown,
    word: t.querySelector('.state').textContent,
    name: t.querySelector('.name').textContent,
    board: t.querySelector('.board').textContent,
    detail: t.querySelector('.detail').textContent,
    cause: t.querySelector('.cause').textContent,
    unacked: t.dataset.unacked,
    alarm: t.classList.contains('alarm'),
    history: [...t.querySelectorAll('.mark')].map(m => m.dataset.end),
    hints: [...t.querySelectorAll('.mark')].map(m => m.title),
    counts: t.querySelector('.counts').textContent}))}))JS";

class StationPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::HeadlessBrowser::Program().empty())
      GTEST_SKIP() << "chromium is not installed (scripts/packages-tests.txt): the page is not tried in a browser";
  }
  ~StationPageTest() override {
    for (auto& sim : sims_) sim->Stop();
  }
  std::string AddBoard(devsim::SimulatorOptions options) {
    options.StayAfterRestart = true;  // the board stays: its tile keeps its end
    sims_.push_back(std::make_unique<devsim::Simulator>(std::move(options)));
    sims_.back()->Start();
    return sims_.back()->SlavePath();
  }
  // The page's address from stderr ("vireo-boot: station page at URL").
  static std::string PageUrl(const test::ChildProcess& station) {
    constexpr std::string_view kSaid = "vireo-boot: station page at ";
    for (int i = 0; i < 200; ++i) {
      const std::string err = station.Err();
      if (const std::size_t at = err.find(kSaid); at != std::string::npos && err.find('\n', at) != std::string::npos)
        return err.substr(at + kSaid.size(), err.find('\n', at) - at - kSaid.size());
      std::this_thread::sleep_for(50ms);
    }
    return {};
  }
  // Reads the page until `done` holds for what it shows, within a guard.
  template <typename Done>
  nlohmann::json ShownOnceThat(test::HeadlessBrowser& browser, Done done) {
    nlohmann::json shown;
    for (int i = 0; i < 150; ++i) {
      const nlohmann::json text = browser.Evaluate(kShown);
      if (text.is_string()) shown = nlohmann::json::parse(text.get<std::string>(), nullptr, false);
      if (shown.is_object() && done(shown)) break;
      std::this_thread::sleep_for(100ms);
    }
    return shown;
  }

  test::TempDir dir_;
  // A '\\' is a character of a Linux file's name: shown whole.
  std::string package_ = dir_.Write("v5\\<img src=x onerror=alert(1)>.fw", PagePackage());
  std::vector<std::unique_ptr<devsim::Simulator>> sims_;
};

TEST_F(StationPageTest, ShowsEachPortsBoardAndFollowsTheLineWithoutReloading) {
  const std::string passing = AddBoard({});
  devsim::SimulatorOptions refusing;
  refusing.Faults.push_back(devsim::ParseFault("flash:*:*=nak-checksum"));
  const std::string failing = AddBoard(refusing);
  devsim::SimulatorOptions slow;
  // Each flash page answered 0.4 s late (the version answers at once, as the
  // station's trigger asks them): about 10 s for the board, still running
  // when the browser has started; page 20 refused 4 times, each 1.5 s late,
  // and taken at its fifth attempt.
  slow.Faults.push_back(devsim::ParseFault("flash:20:1-4=delayed:1500:42"));
  slow.Faults.push_back(devsim::ParseFault("flash:*:*=delayed:400"));
  const std::string running = AddBoard(slow);

  test::ChildProcess station(VIREO_BOOT,
                             {"upgrade", package_, "--watch", "--serve", "127.0.0.1:0", "--port", passing, "--port",
                              failing, "--port", running},
                             dir_.Path() + "/stderr");
  const std::string url = PageUrl(station);
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << station.Err();
  ASSERT_FALSE(station.WaitForLineStarting(passing + ": Board 1 passed").empty()) << station.Out();

  test::HeadlessBrowser browser(dir_.Path() + "/browser");
  ASSERT_TRUE(browser.Open(url));
  const auto failedAndRunning = [](const nlohmann::json& shown) {
    return shown["tiles"].size() == 3 && shown["tiles"][1]["shown"] == "failed" && shown["tiles"][2]["shown"] == "running";
  };
  nlohmann::json shown = ShownOnceThat(browser, failedAndRunning);
  SCOPED_TRACE(shown.dump(1));
  ASSERT_TRUE(shown.is_object() && failedAndRunning(shown)) << station.Out() << station.Err();
  // A hostile file name is text, never markup.
  EXPECT_EQ(shown["file"], "v5\\<img src=x onerror=alert(1)>.fw");
  EXPECT_EQ(shown["images"], 0);
  EXPECT_EQ(shown["link"], "live");
  EXPECT_EQ(shown["passed"], "1");
  EXPECT_EQ(shown["failed"], "1");
  EXPECT_EQ(shown["yield"], "50.0%");
  const nlohmann::json& tiles = shown["tiles"];
  EXPECT_EQ(tiles[0]["name"], passing);
  EXPECT_EQ(tiles[0]["word"], "PASSED");
  EXPECT_EQ(tiles[0]["counts"], "1 passed \u00B7 0 failed");
  EXPECT_EQ(tiles[1]["name"], failing);
  EXPECT_EQ(tiles[1]["word"], "FAILED");
  EXPECT_EQ(tiles[1]["counts"], "0 passed \u00B7 1 failed (100%)");
  // Why it failed, not "Flash sending error.": the page and the attempts.
  const std::string cause = tiles[1]["cause"];
  EXPECT_EQ(cause.rfind("\u2716 FAILED \u00B7 board 1 \u00B7 flash page ", 0), 0u) << cause;
  EXPECT_NE(cause.find(" of 24 \u00B7 checksum refused 5 times"), std::string::npos) << cause;
  EXPECT_EQ(tiles[2]["name"], running);
  EXPECT_EQ(tiles[2]["word"], "RUNNING");
  EXPECT_EQ(tiles[2]["board"], "Board 1");
  const int updatesBefore = shown["updates"];
  ASSERT_TRUE(browser.Evaluate("window.sameLoad = 42").is_number());
  // Every text the running tile says from now on.
  ASSERT_TRUE(browser.Evaluate(R"JS(window.said = [];
    const running = document.querySelectorAll('.tile')[2];
    new MutationObserver(() => said.push(running.querySelector('.detail').textContent))
        .observe(running, {subtree: true, childList: true, characterData: true}); 1)JS").is_number());

  // The slow board ends: the same page, not reloaded, shows it.
  ASSERT_FALSE(station.WaitForLineStarting(running + ": Board 1 passed", 60s).empty()) << station.Out();
  const nlohmann::json after =
      ShownOnceThat(browser, [](const nlohmann::json& s) { return s["tiles"][2]["shown"] == "passed"; });
  SCOPED_TRACE(after.dump(1));
  EXPECT_EQ(after["tiles"][2]["word"], "PASSED");
  EXPECT_EQ(after["passed"], "2");
  EXPECT_EQ(after["sameLoad"], true);
  EXPECT_GT(after["updates"].get<int>(), updatesBefore);
  // While page 20 was sent again the tile said so, with no time left.
  const nlohmann::json said = browser.Evaluate("said.filter(t => t.startsWith('retrying'))");
  ASSERT_TRUE(said.is_array() && !said.empty()) << browser.Evaluate("JSON.stringify(said)");
  for (const nlohmann::json& text : said) {
    const std::string t = text;
    const std::string prefix = "retrying page 21: attempt ";
    EXPECT_TRUE(t.size() == prefix.size() + 3 && t.rfind(prefix, 0) == 0 && t[prefix.size()] >= '2' &&
                t[prefix.size()] <= '5' && t.substr(prefix.size() + 1) == "/5") << t;
  }

  // The station ends: the page says so.
  station.Signal(SIGINT);
  EXPECT_EQ(station.Wait(30s), 1) << station.Err();  // a board failed
  const nlohmann::json ended = ShownOnceThat(browser, [](const nlohmann::json& s) { return s["link"] == "ended"; });
  EXPECT_EQ(ended["link"], "ended");
}

// A TCP port free on this machine now, for a station that must come back
// on the same address after a restart.
unsigned short FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t length = sizeof address;
  unsigned short port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

// A station on every network (so each request needs the token of its
// settings file) that fails a board, is killed, comes back on the same
// journal, then with another token, then with the first again: one page,
// never reloaded, follows it all.
TEST_F(StationPageTest, GoesGreyWhenTheStationIsLostAndComesBackByItselfWithItsShift) {
  // Each port under a fixture's name (a link to its pty), which goes away
  // with its board: a pty's name freed is soon another program's.
  const auto fixture = [&](const std::string& name, devsim::SimulatorOptions options) {
    const std::string link = dir_.Path() + "/" + name;
    std::filesystem::create_symlink(AddBoard(std::move(options)), link);
    return link;
  };
  const std::string passing = fixture("fixture-01_pass", {});
  devsim::SimulatorOptions refusing;
  refusing.Faults.push_back(devsim::ParseFault("flash:*:*=nak-checksum"));
  const std::string failing = fixture("fixture-02_refuse", refusing);
  devsim::SimulatorOptions silent;  // a port where no board answers
  silent.Faults.push_back(devsim::ParseFault("version:*:*=no-answer"));
  const std::string waiting = fixture("fixture-03_silent", silent);

  std::filesystem::create_directories(dir_.Path() + "/config/vireo-boot-loader");
  const std::string settings = dir_.Path() + "/config/vireo-boot-loader/VireoBootLoader.ini";
  ::setenv("XDG_CONFIG_HOME", (dir_.Path() + "/config").c_str(), 1);
  struct Unset {
    ~Unset() { ::unsetenv("XDG_CONFIG_HOME"); }
  } unset;
  const std::string token = "line3-7f3c9a51e2b84d06", otherToken = "line3-0000111122223333";
  const auto settle = [&](const std::string& t) {
    std::ofstream(settings) << "[Station]\nName=line-3 east\nPageToken=" << t << "\n";
  };
  const unsigned short port = FreePort();
  ASSERT_NE(port, 0);
  const std::string journal = dir_.Path() + "/journal.jsonl";
  const std::vector<std::string> args{"upgrade", package_, "--watch", "--serve", "0.0.0.0:" + std::to_string(port),
                                      "--log", journal, "--port", passing, "--port", failing, "--port", waiting};
  int run = 0;
  const auto start = [&] {
    auto station = std::make_unique<test::ChildProcess>(VIREO_BOOT, args,
                                                        dir_.Path() + "/stderr" + std::to_string(++run));
    EXPECT_FALSE(PageUrl(*station).empty()) << station->Err();
    return station;
  };

  settle(token);
  std::unique_ptr<test::ChildProcess> station = start();
  for (const std::string& line : {passing + ": Board 1 passed", failing + ": Board 1 failed"}) {
    ASSERT_TRUE(station->Out().find(line) != std::string::npos || !station->WaitForLineStarting(line).empty())
        << station->Out();
  }

  test::HeadlessBrowser browser(dir_.Path() + "/browser");
  ASSERT_TRUE(browser.Open("http://127.0.0.1:" + std::to_string(port) + "/?token=" + token));
  const auto bothEnded = [](const nlohmann::json& s) {
    return s["tiles"].size() == 3 && s["tiles"][0]["history"].size() == 1 && s["tiles"][1]["history"].size() == 1;
  };
  nlohmann::json shown = ShownOnceThat(browser, bothEnded);
  ASSERT_TRUE(shown.is_object() && bothEnded(shown)) << shown.dump(1);
  {
    SCOPED_TRACE(shown.dump(1));
    EXPECT_EQ(shown["link"], "live");
    EXPECT_EQ(shown["station"], "line-3 east");
    EXPECT_EQ(shown["shift"].get<std::string>().rfind("Shift since ", 0), 0u);
    EXPECT_EQ(shown["passed"], "1");
    EXPECT_EQ(shown["failed"], "1");
    EXPECT_EQ(shown["total"], "2");
    EXPECT_EQ(shown["pareto"], "Failures this shift: 1\u00D7 checksum");
    const nlohmann::json& tiles = shown["tiles"];
    EXPECT_EQ(tiles[0]["history"], nlohmann::json::array({"passed"}));
    EXPECT_EQ(tiles[1]["history"], nlohmann::json::array({"failed"}));
    EXPECT_EQ(tiles[1]["shown"], "failed");
    EXPECT_NE(tiles[1]["cause"].get<std::string>().find("checksum refused 5 times"), std::string::npos);
    // The strip's mark says when, which board and why.
    const std::string hint = tiles[1]["hints"].empty() ? std::string() : tiles[1]["hints"].front().get<std::string>();
    EXPECT_NE(hint.find("board 1 \u00B7 failed \u00B7 flash page "), std::string::npos) << hint;
    EXPECT_NE(hint.find("checksum refused 5 times"), std::string::npos) << hint;
    EXPECT_EQ(tiles[2]["word"], "WAITING");
    EXPECT_EQ(tiles[2]["board"], "Next: board 1");
  }
  // Acknowledged here while the station runs: a restart reads the failure
  // back, and it is the same failure, not a new one.
  ASSERT_TRUE(browser.Evaluate("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter'})); 1").is_number());
  const nlohmann::json acknowledged =
      ShownOnceThat(browser, [](const nlohmann::json& s) { return s["tiles"][1]["unacked"] == "0"; });
  EXPECT_EQ(acknowledged["tiles"][1]["unacked"], "0") << acknowledged.dump(1);

  // Killed: every tile keeps its last state, greyed, under a band that says
  // since when; nothing on the page counts on.
  station->Signal(SIGKILL);
  station->Wait();
  const auto lostSaid = [](const nlohmann::json& s) {
    return s["link"] == "lost" && s["linkText"].get<std::string>().find("no answer from the station") != std::string::npos;
  };
  nlohmann::json lost = ShownOnceThat(browser, lostSaid);
  ASSERT_TRUE(lost.is_object() && lostSaid(lost)) << lost.dump(1);
  {
    SCOPED_TRACE(lost.dump(1));
    const std::string band = lost["linkText"];
    ASSERT_EQ(band.rfind("Station lost since ", 0), 0u);
    const std::string since = band.substr(std::string("Station lost since ").size(), 8);
    EXPECT_TRUE(since.size() == 8 && std::isdigit(static_cast<unsigned char>(since[0])) && since[2] == ':' &&
                since[5] == ':') << since;
    EXPECT_NE(lost["grey"].get<std::string>().find("grayscale"), std::string::npos);
    EXPECT_EQ(lost["tiles"][0]["shown"], "passed");
    EXPECT_EQ(lost["tiles"][1]["shown"], "failed");
    EXPECT_EQ(lost["passed"], "1");
    std::this_thread::sleep_for(3s);
    const nlohmann::json later = ShownOnceThat(browser, [](const nlohmann::json&) { return true; });
    EXPECT_EQ(later["text"], lost["text"]);
  }

  // Back on the same journal, the boards gone: the page comes back by itself
  // and the shift's counts and each port's last boards are those read back.
  std::filesystem::remove(passing);
  std::filesystem::remove(failing);
  station = start();
  const int updatesBefore = lost["updates"];
  const auto liveAgain = [updatesBefore](const nlohmann::json& s) {
    return s["link"] == "live" && s["updates"].get<int>() > updatesBefore;
  };
  nlohmann::json back = ShownOnceThat(browser, liveAgain);
  {
    SCOPED_TRACE(back.dump(1));
    ASSERT_TRUE(back.is_object() && liveAgain(back)) << station->Err();
    EXPECT_EQ(back["passed"], "1");
    EXPECT_EQ(back["failed"], "1");
    EXPECT_EQ(back["tiles"][0]["history"], nlohmann::json::array({"passed"}));
    EXPECT_EQ(back["tiles"][1]["history"], nlohmann::json::array({"failed"}));
    EXPECT_EQ(back["grey"], "none");
    // The failure acknowledged before the kill neither flashes nor says its
    // cause again, now that its port is gone.
    EXPECT_EQ(back["tiles"][1]["shown"], "open_problem");
    EXPECT_EQ(back["tiles"][1]["unacked"], "0");
    EXPECT_EQ(back["tiles"][1]["alarm"], false);
    EXPECT_EQ(back["tiles"][1]["cause"], "");
    // And a port that cannot be opened is a warning's tile of its own.
    const nlohmann::json warned =
        ShownOnceThat(browser, [](const nlohmann::json& s) { return s["warnings"].size() >= 2; });
    std::string warnings;
    for (const nlohmann::json& w : warned["warnings"]) warnings += w.get<std::string>() + "\n";
    EXPECT_NE(warnings.find("\u26A0 CANNOT OPEN\n" + failing + ": "), std::string::npos) << warnings;
  }
  EXPECT_EQ(back["failed"], "1");  // only this screen forgot it

  // Another token: the page says what the station answers, and keeps asking.
  station->Signal(SIGKILL);
  station->Wait();
  settle(otherToken);
  station = start();
  const auto refused = [](const nlohmann::json& s) {
    return s["link"] == "lost" &&
           s["linkText"].get<std::string>().find("the station asks for a new token") != std::string::npos;
  };
  const nlohmann::json asked = ShownOnceThat(browser, refused);
  EXPECT_TRUE(asked.is_object() && refused(asked)) << asked.dump(1);

  // The old token again: the page is live again, by itself.
  station->Signal(SIGKILL);
  station->Wait();
  settle(token);
  station = start();
  const int updatesThen = asked.value("updates", 0);
  const nlohmann::json again = ShownOnceThat(browser, [updatesThen](const nlohmann::json& s) {
    return s["link"] == "live" && s["updates"].get<int>() > updatesThen;
  });
  EXPECT_EQ(again["link"], "live") << again.dump(1);
  EXPECT_EQ(again["passed"], "1");
  station->Signal(SIGINT);
  // It ends on Ctrl-C (its status is the station's own affair: no board
  // of this run failed, one of its shift did).
  const int status = station->Wait(30s);
  EXPECT_TRUE(status == 0 || status == 1) << status << station->Err();
}

// A station that hangs (SIGSTOP) closes no connection: the page, hearing
// nothing for a while, asks, gets no answer, and says the station is lost;
// it comes back when the station does.
TEST_F(StationPageTest, SaysAStationThatHangsIsLost) {
  const std::string passing = AddBoard({});
  test::ChildProcess station(VIREO_BOOT, {"upgrade", package_, "--watch", "--serve", "127.0.0.1:0", "--port", passing},
                             dir_.Path() + "/stderr");
  const std::string url = PageUrl(station);
  ASSERT_FALSE(url.empty()) << station.Err();
  ASSERT_FALSE(station.WaitForLineStarting(passing + ": Board 1 passed").empty()) << station.Out();
  test::HeadlessBrowser browser(dir_.Path() + "/browser");
  ASSERT_TRUE(browser.Open(url));
  const nlohmann::json live = ShownOnceThat(browser, [](const nlohmann::json& s) { return s["passed"] == "1"; });
  ASSERT_EQ(live["link"], "live") << live.dump(1);

  station.Signal(SIGSTOP);
  // Some 30 s of quiet, then 10 s for an answer: a bound of 90 s.
  nlohmann::json lost = nlohmann::json::object();
  for (int i = 0; i < 6 && lost.value("link", "") != "lost"; ++i)
    lost = ShownOnceThat(browser, [](const nlohmann::json& s) { return s["link"] == "lost"; });
  station.Signal(SIGCONT);
  ASSERT_TRUE(lost.is_object() && lost.value("link", "") == "lost") << lost.dump(1);
  EXPECT_NE(lost["linkText"].get<std::string>().find("no answer from the station"), std::string::npos);
  EXPECT_EQ(lost["tiles"][0]["shown"], "passed");
  const nlohmann::json back = ShownOnceThat(browser, [](const nlohmann::json& s) { return s["link"] == "live"; });
  EXPECT_EQ(back["link"], "live") << back.dump(1);
  station.Signal(SIGINT);
  EXPECT_EQ(station.Wait(30s), 0) << station.Err();
}

// The status line of a GET to the page on this machine ("HTTP/1.1 200 OK").
std::string StatusLineOf(unsigned short port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nConnection: close\r\n\r\n";
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    timeval bound{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    char chunk[4096];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) answer.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer.substr(0, answer.find("\r\n"));
}

// Off the machine the page needs a token: the settings file's [Station]
// PageToken when it has one (refused, exit 2, when it cannot go in a URL).
TEST(StationPageOptions, TheTokenComesFromTheSettingsFile) {
  test::TempDir dir;
  const std::string package = dir.Write("station.fw", PagePackage());
  std::filesystem::create_directories(dir.Path() + "/config/vireo-boot-loader");
  const std::string settings = dir.Path() + "/config/vireo-boot-loader/VireoBootLoader.ini";
  ::setenv("XDG_CONFIG_HOME", (dir.Path() + "/config").c_str(), 1);

  std::ofstream(settings) << "[Station]\nPageToken=line 3\n";
  const test::ProgramRun refused =
      test::RunProgram(VIREO_BOOT, {"upgrade", package, "--watch", "--serve", "0.0.0.0:0", "--port", "/dev/null"});
  EXPECT_EQ(refused.Status, 2);
  EXPECT_NE(refused.Err.find("vireo-boot: [Station] PageToken in " + settings + " cannot be used: it is shorter than 16 characters"),
            std::string::npos) << refused.Err;

  const std::string token = "line3-7f3c9a51e2b84d06";
  std::ofstream(settings) << "[Station]\nPageToken=" << token << "\n";
  test::ChildProcess station(VIREO_BOOT, {"upgrade", package, "--watch", "--serve", "0.0.0.0:0", "--port", "/dev/null"},
                             dir.Path() + "/stderr");
  std::string url;
  for (int i = 0; i < 200 && url.find('\n') == std::string::npos; ++i) {
    const std::string err = station.Err();
    if (const std::size_t at = err.find("station page at http://"); at != std::string::npos) url = err.substr(at + 16);
    std::this_thread::sleep_for(50ms);
  }
  ::unsetenv("XDG_CONFIG_HOME");
  ASSERT_NE(url.find("/?token=" + token + "\n"), std::string::npos) << station.Err();
  const std::size_t colon = url.rfind(':', url.find("/?"));
  const auto port = static_cast<unsigned short>(std::stoi(url.substr(colon + 1)));
  EXPECT_EQ(StatusLineOf(port, "/status"), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(StatusLineOf(port, "/status?token=" + token), "HTTP/1.1 200 OK");
  station.Signal(SIGINT);
  EXPECT_EQ(station.Wait(20s), 0) << station.Err();
}

TEST(StationPageOptions, AreRefusedBeforeAnyDeviceIsTouched) {
  test::TempDir dir;
  const std::string package = dir.Write("station.fw", PagePackage());
  // A port another program listens on.
  const int other = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(other, 1), 0);
  ASSERT_EQ(::getsockname(other, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));

  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string says;
  } rows[] = {
      {"without --watch", {"--serve", "8080"}, "vireo-boot: --serve needs --watch"},
      {"not an address", {"--watch", "--serve", "eighty"}, "vireo-boot: --serve eighty is not [ADDRESS:]PORT"},
      {"port too big", {"--watch", "--serve", "127.0.0.1:70000"}, "is not [ADDRESS:]PORT"},
      {"in use", {"--watch", "--serve", "127.0.0.1:" + port},
       "vireo-boot: the station's page cannot listen: 127.0.0.1:" + port + " is in use by another program"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args{"upgrade", package, "--port", "/dev/null"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const test::ProgramRun run = test::RunProgram(VIREO_BOOT, args);
    EXPECT_EQ(run.Status, 2);
    EXPECT_NE(run.Err.find(row.says), std::string::npos) << run.Err;
    EXPECT_EQ(run.Out.find("Connecting"), std::string::npos) << run.Out;
  }
  ::close(other);
}

}  // namespace
}  // namespace vireo
