// Every failure says why: each kind of failure from a real run of vireo-boot
// against a simulated device (its fault plan) or a file, with its region,
// page and failed attempts in the board's JSON record, in its --json result,
// in the CSV the records come out as, in `records --summary` and
// `records --failure`; and a station's /status with a port's last failure and
// the attempt of a page being sent again.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "devsim/FaultPlan.h"
#include "devsim/Simulator.h"
#include "support/ChildProcess.h"
#include "support/PackageBuilder.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace vireo {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using Json = nlohmann::json;

// Flash: three pages of 128 bytes; EEPROM: one of 16.
Bytes Package() {
  Bytes flash(300);
  for (std::size_t i = 0; i < flash.size(); ++i) flash[i] = static_cast<std::uint8_t>(i * 5 + 3);
  return test::PackageBuilder().Header(5, 128, 16, 256).Region(0x01, flash).Region(0x02, Bytes(16, 0x5A)).Trailer().Build();
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<Json> JsonLines(const std::string& text) {
  std::vector<Json> objects;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) objects.push_back(Json::parse(line, nullptr, false));
  }
  return objects;
}

// The CSV's records as maps from the header's names (no cell of these holds
// a comma or a quote, but the last line's: quoted cells are read whole).
std::vector<std::map<std::string, std::string>> CsvRecords(const std::string& text) {
  std::vector<std::vector<std::string>> rows(1);
  std::string cell;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted && c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
      cell += '"';
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == ',') {
      rows.back().push_back(std::exchange(cell, {}));
    } else if (!quoted && c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      rows.back().push_back(std::exchange(cell, {}));
      rows.emplace_back();
      ++i;
    } else {
      cell += c;
    }
  }
  rows.pop_back();
  std::vector<std::map<std::string, std::string>> records;
  for (std::size_t r = 1; r < rows.size(); ++r) {
    std::map<std::string, std::string> record;
    for (std::size_t i = 0; i < rows[0].size() && i < rows[r].size(); ++i) record[rows[0][i]] = rows[r][i];
    records.push_back(record);
  }
  return records;
}

struct FailureCase {
  const char* Name;
  std::vector<std::string> Faults;  // the device's fault plan; none: a device that accepts all
  std::uint8_t Version = 5;         // the device's protocol version (the package's DeviceID is 5)
  enum class Setup { Device, NoPort, MissingFile, Unsigned, Interrupt } How = Setup::Device;
  const char* Kind;
  const char* Region;  // nullptr: none
  std::optional<int> Page;
  std::vector<std::string> Attempts;
  const char* Line;  // nullptr: any line but "Port disconnected."
};

const std::vector<std::string> kFiveChecksums(5, "checksum");
const std::vector<std::string> kFiveNoAnswers(5, "no_answer");

const FailureCase kCases[] = {
    {"checksum refused 5/5", {"flash:1:*=nak-checksum"}, 5, FailureCase::Setup::Device, "page_attempts", "flash", 1,
     kFiveChecksums, "      Page checksum error. - próba 5/5."},
    {"attempts of several kinds", {"flash:2:1=unknown:0x7A", "flash:2:2-4=nak-checksum", "flash:2:5=unknown:0x45"}, 5,
     FailureCase::Setup::Device, "page_attempts", "flash", 2,
     {"unknown:122", "checksum", "checksum", "checksum", "unknown:69"},
     "      Unknown error (Cmd: 69) - próba 5/5."},
    {"no answer 5/5", {"eeprom:0:*=no-answer"}, 5, FailureCase::Setup::Device, "page_attempts", "eeprom", 0,
     kFiveNoAnswers, "      Confirmation error - attempt 5/5."},
    {"page number refused", {"eeprom:0:1=nak-page"}, 5, FailureCase::Setup::Device, "page_number_refused", "eeprom", 0,
     {}, "      Page number error."},
    {"no version answer", {"version:0:*=no-answer"}, 5, FailureCase::Setup::Device, "no_version", nullptr,
     std::nullopt, {}, "The protocol version has not been read.."},
    {"wrong version", {}, 3, FailureCase::Setup::Device, "wrong_version", nullptr, std::nullopt, {},
     "Incompatible version of the protocol.."},
    {"adapter pulled", {"flash:1:1=vanish"}, 5, FailureCase::Setup::Device, "port_lost", "flash", 1, {}, nullptr},
    {"port that does not open", {}, 5, FailureCase::Setup::NoPort, "port_open", nullptr, std::nullopt, {},
     "Error opening port."},
    {"file that cannot be read", {}, 5, FailureCase::Setup::MissingFile, "file", nullptr, std::nullopt, {}, nullptr},
    {"signature refused", {}, 5, FailureCase::Setup::Unsigned, "signature", nullptr, std::nullopt, {}, nullptr},
    {"interrupted by SIGINT", {"flash:1:1=no-answer"}, 5, FailureCase::Setup::Interrupt, "interrupted", "flash", 1,
     {}, nullptr},
};

class FailureCauseTest : public ::testing::Test {
 protected:
  ~FailureCauseTest() override {
    for (auto& sim : sims_) sim->Stop();
  }
  std::string AddDevice(const std::vector<std::string>& faults, std::uint8_t version, bool stay = false) {
    devsim::SimulatorOptions options;
    options.ProtocolVersion = version;
    options.StayAfterRestart = stay;
    for (const std::string& f : faults) options.Faults.push_back(devsim::ParseFault(f));
    sims_.push_back(std::make_unique<devsim::Simulator>(options));
    sims_.back()->Start();
    return sims_.back()->SlavePath();
  }
  std::string Path(const std::string& name) const { return dir_.Path() + "/" + name; }
  // vireo-boot with a home of its own (no settings of the machine).
  test::ProgramRun Run(const std::vector<std::string>& args) {
    std::vector<std::string> all{"HOME=" + Path("home"), "XDG_CONFIG_HOME=", VIREO_BOOT};
    all.insert(all.end(), args.begin(), args.end());
    return test::RunProgram("env", all);
  }

  test::TempDir dir_;
  std::string package_ = dir_.Write("app.fw", Package());
  std::vector<std::unique_ptr<devsim::Simulator>> sims_;
};

// The failure object as a record and a result event carry it.
void ExpectFailure(const Json& failure, const FailureCase& c) {
  ASSERT_TRUE(failure.is_object()) << failure;
  EXPECT_EQ(failure["kind"], c.Kind);
  EXPECT_EQ(failure["region"], c.Region != nullptr ? Json(c.Region) : Json(nullptr));
  EXPECT_EQ(failure["page"], c.Page ? Json(*c.Page) : Json(nullptr));
  EXPECT_EQ(failure["attempts"], Json(c.Attempts));
  if (c.Line != nullptr) {
    EXPECT_EQ(failure["line"], c.Line);
  }
  EXPECT_FALSE(failure["line"].get<std::string>().empty());
  EXPECT_NE(failure["line"], "Port disconnected.");
}

TEST_F(FailureCauseTest, EveryKindFromARealRunInTheRecordTheResultTheCsvAndTheSummary) {
  std::filesystem::create_directories(Path("home"));
  for (const std::string key : {"maker", "other"}) {
    const test::ProgramRun made =
        test::RunProgram(VIREO_MINISIGN, {"-G", "-W", "-p", Path(key + ".pub"), "-s", Path(key + ".key")});
    ASSERT_EQ(made.Status, 0) << made.Err;
  }
  // A package signed with a key the station does not trust.
  const std::string untrusted = dir_.Write("untrusted.fw", Package());
  const test::ProgramRun signedRun =
      test::RunProgram(VIREO_MINISIGN, {"-S", "-s", Path("other.key"), "-m", untrusted});
  ASSERT_EQ(signedRun.Status, 0) << signedRun.Err;

  std::vector<std::string> logs;
  std::map<std::string, int> kinds;
  for (const FailureCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    const std::string log = Path(std::string("case") + std::to_string(logs.size()) + ".jsonl");
    logs.push_back(log);
    ++kinds[c.Kind];
    std::string port = "/dev/vireo-no-such-port";
    if (c.How != FailureCase::Setup::NoPort) port = AddDevice(c.Faults, c.Version);
    const std::string file = c.How == FailureCase::Setup::MissingFile ? Path("missing.fw")
                             : c.How == FailureCase::Setup::Unsigned  ? untrusted
                                                                      : package_;
    std::vector<std::string> args{"upgrade", file, "--port", port, "--log", log};
    if (c.How == FailureCase::Setup::Unsigned) args.insert(args.end(), {"--public-key", Path("maker.pub")});
    // A device run tells its result as a --json event too; a file's error
    // ends the run before any port, and a stop is told on the plain log.
    const bool json = c.How == FailureCase::Setup::Device || c.How == FailureCase::Setup::NoPort;
    if (json) args.push_back("--json");
    if (c.How == FailureCase::Setup::Interrupt) {
      test::ChildProcess boot(VIREO_BOOT, args, Path("boot-err"));
      ASSERT_TRUE(boot.WaitForLine("   Sending page: 2/3...")) << boot.Out() << boot.Err();
      boot.Signal(SIGINT);
      EXPECT_EQ(boot.Wait(), 130) << boot.Err();
    } else {
      const test::ProgramRun run = Run(args);
      EXPECT_NE(run.Status, 0) << run.Out << run.Err;
      if (json) {
        std::optional<Json> result;
        for (const Json& event : JsonLines(run.Out)) {
          if (event.is_object() && event["event"] == "result") result = event;
        }
        ASSERT_TRUE(result) << run.Out;
        ExpectFailure((*result)["failure"], c);
      }
    }
    const std::vector<Json> records = JsonLines(ReadAll(log));
    ASSERT_EQ(records.size(), 1u) << ReadAll(log);
    const Json& record = records[0];
    ExpectFailure(record["failure"], c);
    // The record's last line is the one that says why.
    EXPECT_EQ(record["last_log_line"], record["failure"]["line"]);
  }

  // The same records as CSV: the failure's columns at the end.
  std::vector<std::string> readAll{"records", "--csv"};
  readAll.insert(readAll.end(), logs.begin(), logs.end());
  const test::ProgramRun csv = Run(readAll);
  ASSERT_EQ(csv.Status, 0) << csv.Err;
  const auto rows = CsvRecords(csv.Out);
  ASSERT_EQ(rows.size(), std::size(kCases));
  EXPECT_EQ(csv.Out.substr(0, csv.Out.find("\r\n")).substr(csv.Out.find("serial_counter")),
            "serial_counter,machine_id,failure_kind,failure_region,failure_page,failure_attempts");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const FailureCase& c = kCases[i];
    SCOPED_TRACE(c.Name);
    auto row = rows[i];
    EXPECT_EQ(row["failure_kind"], c.Kind);
    EXPECT_EQ(row["failure_region"], c.Region != nullptr ? c.Region : "");
    EXPECT_EQ(row["failure_page"], c.Page ? std::to_string(*c.Page) : "");
    std::string attempts;
    for (const std::string& a : c.Attempts) attempts += (attempts.empty() ? "" : " ") + a;
    EXPECT_EQ(row["failure_attempts"], attempts);
  }
  // Read back from that CSV: the summary counts each kind, and --failure
  // keeps a kind's boards only.
  std::ofstream(Path("all.csv"), std::ios::binary) << csv.Out;
  const test::ProgramRun summary = Run({"records", Path("all.csv"), "--summary", "--json"});
  ASSERT_EQ(summary.Status, 0) << summary.Err;
  const Json doc = JsonLines(summary.Out).at(0);
  EXPECT_EQ(doc["failures"], Json(kinds)) << summary.Out;
  const test::ProgramRun text = Run({"records", Path("all.csv"), "--summary"});
  EXPECT_NE(text.Out.find("By failure"), std::string::npos) << text.Out;
  const test::ProgramRun attempts = Run({"records", Path("all.csv"), "--failure", "page_attempts", "--json"});
  ASSERT_EQ(attempts.Status, 0) << attempts.Err;
  int shown = 0;
  for (const Json& r : JsonLines(attempts.Out)) {
    if (!r.contains("event")) {
      ++shown;
      EXPECT_EQ(r["failure"]["kind"], "page_attempts");
      EXPECT_EQ(r["failure"]["attempts"].size(), 5u);
    }
  }
  EXPECT_EQ(shown, kinds["page_attempts"]);
  EXPECT_NE(Run({"records", Path("all.csv"), "--failure", "bad_fixture"}).Status, 0);
}

// A counter used up: the next board is not run for want of its number, and
// its result says why (no record: nothing was sent to it).
TEST_F(FailureCauseTest, NoSerialNumberLeftIsTheSerialKind) {
  const std::vector<std::string> serial = {"--serial", "flash:200:4:bcd", "--serial-file", Path("counters"),
                                           "--serial-counter", "short", "--serial-first", "7", "--serial-last", "7"};
  std::vector<std::string> first{"upgrade", package_, "--port", AddDevice({}, 5)};
  first.insert(first.end(), serial.begin(), serial.end());
  const test::ProgramRun passed = Run(first);
  ASSERT_EQ(passed.Status, 0) << passed.Out << passed.Err;
  std::vector<std::string> second{"upgrade", package_, "--port", AddDevice({}, 5), "--json"};
  second.insert(second.end(), serial.begin(), serial.end());
  const test::ProgramRun usedUp = Run(second);
  EXPECT_EQ(usedUp.Status, 2) << usedUp.Out << usedUp.Err;
  std::optional<Json> result;
  for (const Json& event : JsonLines(usedUp.Out)) {
    if (event.is_object() && event["event"] == "result") result = event;
  }
  ASSERT_TRUE(result) << usedUp.Out;
  FailureCase c{"serial", {}, 5, FailureCase::Setup::Device, "serial", nullptr, std::nullopt, {},
                "No serial number is left for a board."};
  ExpectFailure((*result)["failure"], c);
}

// A GET of `target` to the station's page at 127.0.0.1:`port`: the body.
std::string Get(unsigned short port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    timeval bound{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    char chunk[4096];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) answer.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const std::size_t body = answer.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : answer.substr(body + 4);
}

// The station's /status: a port whose page is sent again shows the attempt
// under way; a port whose board failed shows why, as the record says; a
// port waiting for its board to leave says so in --json.
TEST_F(FailureCauseTest, StatusShowsTheAttemptUnderWayAndEachPortsLastFailure) {
  // Page 1 refused twice, then answered 2 s late: its third attempt is
  // under way for 2 s.
  const std::string retried = AddDevice({"flash:1:1-2=nak-checksum", "flash:1:3=delayed:2000"}, 5, true);
  const std::string failing = AddDevice({"flash:1:*=nak-checksum"}, 5, true);
  test::ChildProcess station(VIREO_BOOT,
                             {"upgrade", package_, "--watch", "--serve", "127.0.0.1:0", "--json", "--port", retried,
                              "--port", failing},
                             Path("station-err"));
  std::string url;
  for (int i = 0; i < 200 && url.empty(); ++i) {
    const std::string err = station.Err();
    constexpr std::string_view kSaid = "vireo-boot: station page at http://127.0.0.1:";
    if (const std::size_t at = err.find(kSaid); at != std::string::npos && err.find('\n', at) != std::string::npos) {
      url = err.substr(at + kSaid.size(), err.find('\n', at) - at - kSaid.size());
    } else {
      std::this_thread::sleep_for(50ms);
    }
  }
  ASSERT_FALSE(url.empty()) << station.Err();
  const auto port = static_cast<unsigned short>(std::stoi(url));
  std::optional<Json> retrying;
  std::optional<Json> failed;
  for (int i = 0; i < 600 && !(retrying && failed); ++i) {
    const Json status = Json::parse(Get(port, "/status"), nullptr, false);
    if (status.is_object()) {
      const Json& ports = status["ports"];
      if (!retrying && ports[0]["attempt"] == 3) retrying = ports[0];
      if (!failed && ports[1]["last_end"] == "failed") failed = ports[1];
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(retrying) << station.Out();
  EXPECT_EQ((*retrying)["of"], 5);
  EXPECT_EQ((*retrying)["region"], "flash");
  ASSERT_TRUE(failed) << station.Out();
  const Json& failure = (*failed)["last_failure"];
  EXPECT_EQ(failure["kind"], "page_attempts");
  EXPECT_EQ(failure["region"], "flash");
  EXPECT_EQ(failure["page"], 1);
  EXPECT_EQ(failure["attempts"], Json(kFiveChecksums));
  // The page's wall screen says "flash page 1 of 3 · checksum refused 5 times".
  EXPECT_EQ(failure["cause"], "checksum");
  EXPECT_EQ(failure["pages"], 3);
  EXPECT_EQ((*failed)["history"].back()["failure"], failure);
  EXPECT_EQ((*failed)["last_line"], "      Page checksum error. - próba 5/5.");
  EXPECT_EQ((*failed)["attempt"], nullptr);

  // Both ports wait for their boards to leave, and --json says so.
  ASSERT_FALSE(station.WaitForLineStarting("{\"event\":\"leaving\"").empty()) << station.Out();
  for (int i = 0; i < 200; ++i) {
    const std::string out = station.Out();
    std::size_t leaving = 0;
    for (std::size_t at = out.find("\"event\":\"leaving\""); at != std::string::npos;
         at = out.find("\"event\":\"leaving\"", at + 1)) {
      ++leaving;
    }
    if (leaving >= 2) break;
    std::this_thread::sleep_for(50ms);
  }
  station.Signal(SIGINT);
  station.Wait(30s);
  // The first event of each port tells the wait begun; the later ones, the
  // notices the text output gives.
  bool toldLeaving[2] = {false, false};
  for (const Json& event : JsonLines(station.Out())) {
    if (!event.is_object() || event["event"] != "leaving") continue;
    EXPECT_EQ(event["board"], 1);
    const bool first = !toldLeaving[event["port"] == retried ? 0 : 1];
    if (first) {
      EXPECT_EQ(event["waited"], 0);
    }
    EXPECT_FALSE(event["needs"].get<std::string>().empty());
    toldLeaving[0] = toldLeaving[0] || event["port"] == retried;
    toldLeaving[1] = toldLeaving[1] || event["port"] == failing;
  }
  EXPECT_TRUE(toldLeaving[0] && toldLeaving[1]) << station.Out();
  // The result events carry the same failure, as the record has it (its
  // cause and pages are the station's reading of it).
  Json recorded = failure;
  recorded.erase("cause");
  recorded.erase("pages");
  for (const Json& event : JsonLines(station.Out())) {
    if (!event.is_object() || event["event"] != "result") continue;
    EXPECT_EQ(event["failure"], event["port"] == retried ? Json(nullptr) : recorded);
  }
}

}  // namespace
}  // namespace vireo
