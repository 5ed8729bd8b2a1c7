// The line's page (vireo-boot line) over one database (the test command's
// throwaway PostgreSQL) and three stations, each on a host name of its own
// (a UTS namespace of its own: unshare), on boards simulated by vireo-devsim
// on pseudo-terminals: what the page and /status show is checked against the
// database's records, and the page in a real browser (chromium, headless).

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/ChildProcess.h"
#include "support/HeadlessBrowser.h"
#include "support/PackageBuilder.h"
#include "support/RunProgram.h"
#include "support/TcpProxy.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"

namespace vireo {
namespace {

using test::Bytes;
using test::PackageBuilder;
using Json = nlohmann::json;
using namespace std::chrono_literals;

Bytes LinePackage() {
  Bytes flash(384);
  for (std::size_t i = 0; i < flash.size(); ++i) flash[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return PackageBuilder().Header(5, 128, 16, 256).Region(0x01, flash).Region(0x02, Bytes(16, 0x5A)).Trailer().Build();
}

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// Whether this machine lets a program have a host name of its own.
bool HostNamesOfTheirOwn() {
  return test::RunProgram("/usr/bin/unshare", {"--user", "--map-root-user", "--uts", "sh", "-c", "hostname line-x"})
             .Status == 0;
}

// One GET of `target` (path and query) to the page at `url` ("http://127.0.0.1:N/"), by curl: the status and
// the body.
struct Answer {
  int Status = 0;
  std::string Body;
};
Answer Fetch(const std::string& url, const std::string& target) {
  const test::ProgramRun run =
      test::RunProgram("/usr/bin/curl", {"-s", "-m", "20", "-w", "\n%{http_code}", url + target.substr(1)});
  Answer answer;
  const std::size_t end = run.Out.rfind('\n');
  if (end == std::string::npos) return answer;
  answer.Status = std::atoi(run.Out.c_str() + end + 1);
  answer.Body = run.Out.substr(0, end);
  return answer;
}

class LinePageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::optional<test::TestDatabase> made = test::TestDatabase::Make()) database_.emplace(std::move(*made));
    if (!database_) GTEST_SKIP() << "no database server for the tests (VIREO_TEST_DB): the test command starts one";
    if (!HostNamesOfTheirOwn()) GTEST_SKIP() << "unshare --uts cannot give a station a host name of its own here";
    ASSERT_FALSE(database_->Name().empty()) << "cannot make a database on the test server";
    ::setenv("VIREO_DB_PASSWORD", database_->Password().c_str(), 1);
    ::setenv("XDG_STATE_HOME", (dir_.Path() + "/state").c_str(), 1);
    const test::ProgramRun init = test::RunProgram(VIREO_BOOT, {"db", "init", "--db", database_->Connection()});
    ASSERT_EQ(init.Status, 0) << init.Out << init.Err;
  }
  void TearDown() override {
    for (auto& station : stations_) station->Signal(SIGKILL);
    for (auto& port : ports_) port->Signal(SIGKILL);
  }

  // A fixture port at dir/NAME: `boards` boards one after the other (a board
  // that fails keeps the port: it is never restarted).
  std::string AddPort(const std::string& name, int boards, std::vector<std::string> extra = {}) {
    const std::string link = dir_.Path() + "/" + name;
    std::vector<std::string> args = {"--link", link, "--record", link + ".record", "--boards", std::to_string(boards),
                                     "--board-gap-ms", "2500", "--timeout-s", "120"};
    args.insert(args.end(), extra.begin(), extra.end());
    ports_.push_back(std::make_unique<test::ChildProcess>(VIREO_DEVSIM_PROGRAM, args, link + ".err"));
    EXPECT_FALSE(ports_.back()->FirstLine().empty()) << ports_.back()->Err();
    return link;
  }
  // A station on the host name `host`.
  test::ChildProcess& Station(const std::string& host, const std::vector<std::string>& ports) {
    std::vector<std::string> args = {"--user", "--map-root-user", "--uts", "sh", "-c", "hostname \"$0\" && exec \"$@\"",
                                     host, VIREO_BOOT, "upgrade", package_, "--watch", "--quiet", "--db",
                                     database_->Connection(), "--log", dir_.Path() + "/" + host + ".jsonl",
                                     "--serial", "flash:200:4:bcd", "--serial-counter", "line-9",
                                     "--serial-first", "20000400"};
    for (const std::string& port : ports) args.insert(args.end(), {"--port", port});
    stations_.push_back(std::make_unique<test::ChildProcess>("/usr/bin/unshare", args, dir_.Path() + "/" + host + ".err"));
    return *stations_.back();
  }
  std::string Count(const std::string& where) const {
    return database_->Value("SELECT COUNT(*) FROM vireo_records WHERE " + where);
  }
  // Waits (a guard against a hang, not a measure) until `done`.
  template <typename Done>
  static bool Within(std::chrono::seconds bound, Done done) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  std::optional<test::TestDatabase> database_;
  test::TempDir dir_;
  std::string package_ = dir_.Write("line.fw", LinePackage());
  std::vector<std::unique_ptr<test::ChildProcess>> ports_;
  std::vector<std::unique_ptr<test::ChildProcess>> stations_;
};

// What the page shows, as one JSON text: each band's station, state and
// counts, and how many SVG elements each chart holds.
constexpr const char* kShown = R"JS(JSON.stringify({
  updates: Number(document.body.dataset.updates),
  bands: Array.from(document.querySelectorAll('.band')).map(b => ({station: b.dataset.station, state: b.dataset.state,
    passed: b.querySelector('.num.passed .value').textContent, failed: b.querySelector('.num.failed .value').textContent,
    ports: b.querySelectorAll('.port').length})),
  hours: document.querySelectorAll('#chart-hours polyline').length,
  yield: document.querySelectorAll('#chart-yield rect[data-station]').length,
  causes: Array.from(document.querySelectorAll('#chart-causes rect[data-cause]')).map(r => r.getAttribute('data-cause')),
  ports: document.querySelectorAll('#chart-ports svg').length,
  svgText: Array.from(document.querySelectorAll('svg text')).length,
  found: Array.from(document.querySelectorAll('#found-body tr[data-record]')).map(r => r.dataset.record),
  foundTitle: document.getElementById('found-title').textContent}))JS";

TEST_F(LinePageTest, ShowsEveryStationOfTheDatabaseAndFindsABoard) {
  // line-a: two ports, 3 boards each, all pass; it is stopped (ended).
  // line-b: a good port and a bad fixture (every flash page refused).
  // line-c: one port; killed (SIGKILL) after its first board.
  const std::string a1 = AddPort("a1", 3), a2 = AddPort("a2", 3);
  const std::string b1 = AddPort("b1", 3), b2 = AddPort("b2", 1, {"--fault", "flash:*:*=nak-checksum"});
  const std::string c1 = AddPort("c1", 3);
  test::ChildProcess& a = Station("line-a", {a1, a2});
  test::ChildProcess& b = Station("line-b", {b1, b2});
  test::ChildProcess& c = Station("line-c", {c1});

  ASSERT_TRUE(Within(90s, [&] { return Exists(a1 + ".record.3") && Exists(a2 + ".record.3") && Exists(b1 + ".record.3"); }))
      << a.Err() << b.Err();
  ASSERT_TRUE(Within(60s, [&] { return Count("station = 'line-b' AND outcome = 'failed'") == "1"; })) << b.Err();
  ASSERT_TRUE(Within(60s, [&] { return Count("station = 'line-c' AND outcome = 'passed'") != "0"; })) << c.Err();
  c.Signal(SIGKILL);
  c.Wait();
  a.Signal(SIGINT);
  EXPECT_EQ(a.Wait(60s), 0) << a.Err();
  // Every record is in (each station's sender is behind its journal).
  ASSERT_TRUE(Within(30s, [&] { return Count("station = 'line-a'") == "6" && Count("station = 'line-b'") == "4"; }));
  // line-c's last report, as if it were 60 s ago: the page need not wait
  // the 30 s that make a station "not reporting".
  database_->Rows("UPDATE vireo_station_life SET last_seen = last_seen - INTERVAL '60 seconds' WHERE station = 'line-c'");

  test::ChildProcess line(VIREO_BOOT, {"line", "--db", database_->Connection(), "--serve", "127.0.0.1:0"},
                          dir_.Path() + "/line.err");
  std::string url;
  ASSERT_TRUE(Within(20s, [&] {
    const std::string err = line.Err();
    const std::size_t at = err.find("line page at ");
    if (at == std::string::npos || err.find('\n', at) == std::string::npos) return false;
    url = err.substr(at + 13, err.find('\n', at) - at - 13);
    return true;
  })) << line.Err();
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;

  // /status: the database's counts, station by station.
  Json status;
  ASSERT_TRUE(Within(20s, [&] {
    status = Json::parse(Fetch(url, "/status").Body, nullptr, false);
    return status.is_object() && status.value("database", Json::object()).value("state", "") == "ok";
  })) << status.dump();
  std::map<std::string, Json> byName;
  for (const Json& s : status["stations"]) byName[s["station"]] = s;
  ASSERT_EQ(byName.size(), 3u) << status.dump(1);
  EXPECT_EQ(byName["line-a"]["state"], "ended");
  EXPECT_EQ(byName["line-b"]["state"], "running");
  EXPECT_EQ(byName["line-c"]["state"], "not_reporting");
  for (const auto& [name, s] : byName) {
    EXPECT_EQ(std::to_string(s["passed"].get<int>()), Count("station = '" + name + "' AND outcome = 'passed'")) << name;
    EXPECT_EQ(std::to_string(s["failed"].get<int>()), Count("station = '" + name + "' AND outcome = 'failed'")) << name;
  }
  EXPECT_EQ(byName["line-a"]["ports"].size(), 2u);
  EXPECT_EQ(byName["line-b"]["failed"], 1);
  // Failures by cause: the records' one failure, a flash page whose
  // checksum was refused at every try.
  ASSERT_EQ(status["failures"].size(), 1u) << status["failures"].dump();
  EXPECT_EQ(status["failures"][0]["cause"], "checksum");
  EXPECT_EQ(std::to_string(status["failures"][0]["count"].get<int>()), Count("outcome = 'failed'"));
  EXPECT_EQ(database_->Value("SELECT failure_kind FROM vireo_records WHERE outcome = 'failed'"), "page_attempts");

  // A board by its serial number, and by its record id.
  const std::string serial = database_->Value(
      "SELECT serial FROM vireo_records WHERE station = 'line-c' AND outcome = 'passed' ORDER BY time LIMIT 1");
  ASSERT_FALSE(serial.empty());
  const Answer bySerial = Fetch(url, "/records?serial=" + serial);
  ASSERT_EQ(bySerial.Status, 200) << bySerial.Body;
  const Json found = Json::parse(bySerial.Body, nullptr, false);
  ASSERT_TRUE(found.contains("records")) << bySerial.Body;
  ASSERT_EQ(found["records"].size(), 1u) << bySerial.Body;
  EXPECT_EQ(found["records"][0]["serial"], serial);
  EXPECT_EQ(found["records"][0]["station"], "line-c");
  const std::string recordId = found["records"][0]["record_id"];
  const Answer byId = Fetch(url, "/records?id=" + recordId);
  EXPECT_EQ(byId.Status, 200) << byId.Body;
  EXPECT_NE(byId.Body.find(serial), std::string::npos) << byId.Body;
  EXPECT_EQ(Fetch(url, "/records?serial=").Status, 400);
  EXPECT_EQ(Fetch(url, "/records").Status, 400);

  // The page in a browser: every station, and every chart drawn as SVG.
  if (test::HeadlessBrowser::Program().empty()) {
    std::cout << "chromium is not installed: the page is not tried in a browser\n";
  } else {
    test::HeadlessBrowser browser(dir_.Path() + "/browser");
    ASSERT_TRUE(browser.Open(url));
    Json shown;
    Within(20s, [&] {
      const Json text = browser.Evaluate(kShown);
      if (text.is_string()) shown = Json::parse(text.get<std::string>(), nullptr, false);
      return shown.is_object() && shown["bands"].size() == 3;
    });
    ASSERT_TRUE(shown.is_object()) << "the page shows nothing";
    std::set<std::string> names;
    for (const Json& band : shown["bands"]) {
      names.insert(band["station"].get<std::string>());
      const Json& s = byName[band["station"].get<std::string>()];
      EXPECT_EQ(band["state"], s["state"]) << band.dump();
      EXPECT_EQ(band["passed"], std::to_string(s["passed"].get<int>())) << band.dump();
      EXPECT_EQ(band["failed"], std::to_string(s["failed"].get<int>())) << band.dump();
      EXPECT_EQ(band["ports"], s["ports"].size()) << band.dump();
    }
    EXPECT_EQ(names, (std::set<std::string>{"line-a", "line-b", "line-c"})) << shown.dump();
    EXPECT_EQ(shown["hours"], 3) << shown.dump();   // a line a station
    EXPECT_EQ(shown["yield"], 3) << shown.dump();   // a bar a station
    EXPECT_EQ(shown["causes"], Json::array({"checksum"})) << shown.dump();
    EXPECT_EQ(shown["ports"], 3) << shown.dump();   // a chart a station
    EXPECT_GT(shown["svgText"].get<int>(), 10) << shown.dump();

    // The search box: the serial number gives the board's record.
    ASSERT_TRUE(browser
                    .Evaluate("document.getElementById('query').value = " + Json(serial).dump() +
                              "; document.getElementById('search').requestSubmit(); true")
                    .is_boolean());
    Within(20s, [&] {
      const Json text = browser.Evaluate(kShown);
      if (text.is_string()) shown = Json::parse(text.get<std::string>(), nullptr, false);
      return shown.is_object() && !shown["found"].empty();
    });
    EXPECT_EQ(shown["found"], Json::array({recordId})) << shown.dump();
    EXPECT_NE(shown["foundTitle"].get<std::string>().find("1 record"), std::string::npos) << shown.dump();
  }

  line.Signal(SIGTERM);
  EXPECT_EQ(line.Wait(20s), 0) << line.Err();
  // (Its port b1 has gone with its last board: the station's end says so.)
  b.Signal(SIGINT);
  b.Wait(60s);
}

// A database that stops answering (every packet dropped, nothing closed):
// the page goes on answering from its last view, a search is told 503 after
// the page's 10 s, and the page ends at once when asked.
TEST_F(LinePageTest, AHungDatabaseHoldsUpNeitherThePageNorItsEnd) {
  test::TcpProxy proxy(std::atoi(test::ConnectionPart(database_->Connection(), "Port").c_str()));
  ASSERT_NE(proxy.Port(), 0);
  std::string connection = database_->Connection();
  const std::string port = "Port=" + test::ConnectionPart(connection, "Port") + ";";
  connection.replace(connection.find(port), port.size(), "Port=" + std::to_string(proxy.Port()) + ";");
  test::ChildProcess line(VIREO_BOOT, {"line", "--db", connection, "--serve", "127.0.0.1:0"}, dir_.Path() + "/line.err");
  std::string url;
  ASSERT_TRUE(Within(30s, [&] {
    const std::string err = line.Err();
    const std::size_t at = err.find("line page at ");
    if (at == std::string::npos || err.find('\n', at) == std::string::npos) return false;
    url = err.substr(at + 13, err.find('\n', at) - at - 13);
    return true;
  })) << line.Err();
  ASSERT_TRUE(Within(30s, [&] {
    const Json status = Json::parse(Fetch(url, "/status").Body, nullptr, false);
    return status.is_object() && status.value("database", Json::object()).value("state", "") == "ok";
  }));

  proxy.BlackHole(true);
  // The page's reads now wait for the database; what a viewer asks for does
  // not (curl gives each request 20 s: far more than an answer from memory takes).
  for (int i = 0; i < 5; ++i) {
    const Answer status = Fetch(url, "/status");
    EXPECT_EQ(status.Status, 200);
    EXPECT_EQ(Json::parse(status.Body, nullptr, false).value("database", Json::object()).value("state", ""), "ok");
    EXPECT_EQ(Fetch(url, "/").Status, 200);
    std::this_thread::sleep_for(500ms);
  }
  const Answer search = Fetch(url, "/records?serial=20000400");
  EXPECT_EQ(search.Status, 503) << search.Body;
  line.Signal(SIGTERM);
  // The call under way is given up within 2 s of the end (the database's
  // own rule for a stopping run); the bound here is a guard against a hang.
  EXPECT_EQ(line.Wait(20s), 0) << line.Err();
}

// A database out of reach at the start that comes back with tables of
// version 2: the page says `db init`, not a relation that does not exist.
TEST_F(LinePageTest, ADatabaseThatComesBackIsCheckedForItsTables) {
  ASSERT_TRUE(database_->Rows("DROP TABLE vireo_station_life").empty());
  database_->Rows("UPDATE vireo_schema SET full_version = 2");
  ASSERT_EQ(database_->Value("SELECT full_version FROM vireo_schema"), "2");
  test::TcpProxy proxy(std::atoi(test::ConnectionPart(database_->Connection(), "Port").c_str()));
  ASSERT_NE(proxy.Port(), 0);
  proxy.BlackHole(true);
  std::string connection = database_->Connection();
  const std::string port = "Port=" + test::ConnectionPart(connection, "Port") + ";";
  connection.replace(connection.find(port), port.size(), "Port=" + std::to_string(proxy.Port()) + ";");
  test::ChildProcess line(VIREO_BOOT, {"line", "--db", connection, "--serve", "127.0.0.1:0"}, dir_.Path() + "/line.err");
  std::string url;
  ASSERT_TRUE(Within(60s, [&] {
    const std::string err = line.Err();
    const std::size_t at = err.find("line page at ");
    if (at == std::string::npos || err.find('\n', at) == std::string::npos) return false;
    url = err.substr(at + 13, err.find('\n', at) - at - 13);
    return true;
  })) << line.Err();
  proxy.BlackHole(false);
  Json status;
  ASSERT_TRUE(Within(60s, [&] {
    status = Json::parse(Fetch(url, "/status").Body, nullptr, false);
    if (!status.is_object()) return false;
    const Json database = status.value("database", Json::object());
    return database.value("state", "") == "lost" && database["error"].is_string() &&
           database["error"].get<std::string>().find("db init") != std::string::npos;
  })) << status.dump() << line.Err();
  EXPECT_EQ(status["database"]["error"].get<std::string>().find("does not exist"), std::string::npos)
      << status.dump();
  line.Signal(SIGTERM);
  EXPECT_EQ(line.Wait(30s), 0) << line.Err();
}

// A database that cannot be reached when the page starts, or that goes
// away: the page says so and keeps answering; a database that refuses the
// user is the set-up to mend (exit 2).
TEST_F(LinePageTest, ADatabaseOutOfReachIsSaidOnThePage) {
  test::ChildProcess line(VIREO_BOOT,
                          {"line", "--db", "Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=1;Database=none;Uid=none;",
                           "--serve", "127.0.0.1:0"},
                          dir_.Path() + "/line.err");
  std::string url;
  ASSERT_TRUE(Within(30s, [&] {
    const std::string err = line.Err();
    const std::size_t at = err.find("line page at ");
    if (at == std::string::npos || err.find('\n', at) == std::string::npos) return false;
    url = err.substr(at + 13, err.find('\n', at) - at - 13);
    return true;
  })) << line.Err();
  Json status;
  ASSERT_TRUE(Within(30s, [&] {
    status = Json::parse(Fetch(url, "/status").Body, nullptr, false);
    return status.is_object() && status.value("database", Json::object()).value("state", "") == "lost";
  })) << status.dump();
  EXPECT_TRUE(status["database"]["error"].is_string());
  EXPECT_TRUE(status["stations"].empty());
  EXPECT_EQ(Fetch(url, "/records?serial=1").Status, 503);
  line.Signal(SIGTERM);
  EXPECT_EQ(line.Wait(20s), 0) << line.Err();

  std::string wrongUser = database_->Connection();
  const std::string user = "Uid=" + test::ConnectionPart(wrongUser, "Uid") + ";";
  wrongUser.replace(wrongUser.find(user), user.size(), "Uid=nobody_here;");
  const test::ProgramRun refused = test::RunProgram(VIREO_BOOT, {"line", "--db", wrongUser, "--serve", "127.0.0.1:0"});
  EXPECT_EQ(refused.Status, 2) << refused.Err;
}

}  // namespace
}  // namespace vireo
