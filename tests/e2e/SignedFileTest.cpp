// Signed packages and font sheets end to end: keys and signatures made by
// Debian's minisign, vireo-boot against simulated devices on pseudo-
// terminals. A file that is refused leaves the device without a single
// request; a good signature is one log line and the board record's signer.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/Base64.h"
#include "devsim/Simulator.h"
#include "support/PackageBuilder.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace vireo {
namespace {

using test::Bytes;

// Drives the minisign and vireo-boot programs as child processes and judges them by exit status,
// output text, log records and the requests a simulated device counted. The fixture's SetUp gives
// each test fresh keys, a small package and a running simulator in its own folder; a test then
// signs, damages or replaces files there and runs upgrade or verify on them. Tables of cases
// supply a function that arranges the files once SetUp is done, and one shared body per table runs
// the program and checks the result. The simulator is shared state: reading its request count
// stops and discards it, so that check comes last.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces what the file held. The temporary stream is closed at the end of the statement, so the
// text is on file before a program started next reads it.
void WriteAll(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Packs three bytes into 24 bits and writes them as four digits of six bits, highest first. A last
// group of one byte ends in "==" and one of two bytes in "=": 64 bytes give 88 characters, 74 give
// 100.
std::string Base64Of(const std::vector<std::uint8_t>& bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Bytes past the end count as zero here; the digits that would stand for them alone become '='
    // below.
    const std::uint32_t n = (bytes[i] << 16) | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0) |
                            (i + 2 < bytes.size() ? bytes[i + 2] : 0);
    text += kDigits[n >> 18 & 63];
    text += kDigits[n >> 12 & 63];
    text += i + 1 < bytes.size() ? kDigits[n >> 6 & 63] : '=';
    text += i + 2 < bytes.size() ? kDigits[n & 63] : '=';
  }
  return text;
}

class SignedFileTest : public ::testing::Test {
 public:
  // A failed assertion here ends SetUp early, and the test body is then skipped, but TearDown
  // still runs.
  void SetUp() override {
    for (const char* name : {"maker", "other"}) {
      // -W makes a key without a password, so neither this nor the later signing stops to ask for
      // one. The pairs are maker.pub with maker.key and other.pub with other.key.
      const test::ProgramRun made =
          test::RunProgram(VIREO_MINISIGN, {"-G", "-W", "-p", Path(std::string(name) + ".pub"), "-s",
                                            Path(std::string(name) + ".key")});
      ASSERT_EQ(made.Status, 0) << made.Err;
    }
    Bytes flash(300);
    // A pattern that changes from byte to byte, kept to eight bits: index 0 gives 1, index 1 gives
    // 8, index 37 gives 260 and so 4.
    for (std::size_t i = 0; i < flash.size(); ++i) flash[i] = static_cast<std::uint8_t>(i * 7 + 1);
    package_ = dir_.Write("app.fw", test::PackageBuilder()
                                        .Header(5, 128, 16, 256)
                                        .Region(0x01, flash)
                                        .Region(0x02, Bytes(16, 0x5A))
                                        .Trailer()
                                        .Build());
    sim_ = std::make_unique<devsim::Simulator>(devsim::SimulatorOptions{});
    sim_->Start();
  }
  void TearDown() override {
    // The pointer is null after DeviceRequests, and also when SetUp stopped before making the
    // simulator.
    if (sim_) sim_->Stop();
  }

  std::string Path(const std::string& name) const { return dir_.Path() + "/" + name; }
  // The settings file of the user vireo-boot runs as (each run has a home of
  // its own, so that the machine's settings play no part).
  void Settings(const std::string& text) {
    // The folder has to be there first: opening a file for writing creates the file but not the
    // folders above it.
    std::filesystem::create_directories(Path("home/.config/vireo-boot-loader"));
    WriteAll(SettingsPath(), text);
  }
  // Makes the parent folder but nothing at the path itself, so a case can put a folder, a FIFO or
  // a link there instead of a file.
  std::string SettingsPath() {
    std::filesystem::create_directories(Path("home/.config/vireo-boot-loader"));
    return Path("home/.config/vireo-boot-loader/VireoBootLoader.ini");
  }
  // The maker's public key as a settings file gives it: its base64 line.
  std::string MakerKey() { return test::LinesOf(ReadAll(Path("maker.pub"))).at(1); }
  // Each run is bounded: one that hangs (on a FIFO, say) is killed after
  // a minute and fails its test, rather than holding the suite.
  test::ProgramRun Run(const std::vector<std::string>& args) {
    // KILL can be neither caught nor ignored, and env replaces itself with vireo-boot, so the
    // signal reaches the program itself. XDG_CONFIG_HOME is overridden so that a value inherited
    // from the caller does not point the program at other settings.
    std::vector<std::string> all{"-s", "KILL", "60", "env", "HOME=" + Path("home"), "XDG_CONFIG_HOME=", VIREO_BOOT};
    all.insert(all.end(), args.begin(), args.end());
    return test::RunProgram("timeout", all);
  }
  // Leaves the signature beside the file, as its name plus ".minisig", where upgrade and verify
  // look when no other is named. The key is given by its short name, "maker" or "other". A failure
  // is recorded as fatal but ends only this helper; the caller goes on.
  void Sign(const std::string& file, const std::string& key, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-S", "-s", Path(key + ".key"), "-m", file};
    args.insert(args.end(), extra.begin(), extra.end());
    const test::ProgramRun run = test::RunProgram(VIREO_MINISIGN, args);
    ASSERT_EQ(run.Status, 0) << run.Err;
  }
  // Uses the path of whichever simulator sim_ holds at the time of the call, so a test may swap in
  // a new one between runs. It must not be called after DeviceRequests, which leaves sim_ null.
  test::ProgramRun Upgrade(std::vector<std::string> extra) {
    std::vector<std::string> args{"upgrade", package_, "--port", sim_->SlavePath(), "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args);
  }
  // Stops the simulator before its record is read, then drops it. So it can be called once per
  // simulator, after the last run that needs the port.
  std::size_t DeviceRequests() {
    sim_->Stop();
    const std::size_t requests = sim_->Record().Requests.size();
    sim_.reset();
    return requests;
  }

  // Declared before the simulator and so destroyed after it.
  test::TempDir dir_;
  std::string package_;
  std::unique_ptr<devsim::Simulator> sim_;
};

// The table of cases is built before any test runs, when there are no keys or package yet. Make is
// therefore a function, called from the test body after SetUp, and its lambdas capture nothing so
// that they convert to a plain function pointer.
struct RefusedCase {
  // Becomes part of the test's name, so it must be unique in its table and made of letters and
  // digits.
  const char* Name;
  std::vector<std::string> Options;  // besides --public-key maker.pub
  // Makes the case: the package and its signature as the case has them.
  void (*Make)(SignedFileTest& t, const std::string& package);
  // A part of the message, looked for in stdout only.
  const char* Says;
};

class SignedFileRefusedTest : public SignedFileTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(SignedFileRefusedTest, RefusedBeforeTheDeviceHearsAnything) {
  const RefusedCase& c = GetParam();
  // Must come before the run: it puts the signature, the damage or the settings in place.
  c.Make(*this, package_);
  std::vector<std::string> options{"--public-key", Path("maker.pub")};
  options.insert(options.end(), c.Options.begin(), c.Options.end());
  const test::ProgramRun run = Upgrade(options);
  EXPECT_EQ(run.Status, 3) << run.Out << run.Err;
  EXPECT_NE(run.Out.find(c.Says), std::string::npos) << run.Out;
  // Two separate signs that the port was left alone: the program never said it was connecting, and
  // the simulator counted nothing.
  EXPECT_EQ(run.Out.find("Connecting"), std::string::npos) << run.Out;
  EXPECT_EQ(DeviceRequests(), 0u);
}

// Flips a single bit, so the byte is sure to differ (0x01 becomes 0x11) while the length stays the
// same. A second call would restore the file. The file must be longer than 200 bytes.
void ChangeOneByte(const std::string& package) {
  std::string bytes = ReadAll(package);
  bytes[200] ^= 0x10;
  WriteAll(package, bytes);
}

// The index counts from 0, while the program's messages count lines from 1. An index past the end
// changes no line. Every line is written back with a newline, even a last one that had none.
void EditLine(const std::string& file, std::size_t index, const std::string& line) {
  std::istringstream in(ReadAll(file));
  std::string text;
  std::size_t i = 0;
  for (std::string l; std::getline(in, l); ++i) text += (i == index ? line : l) + "\n";
  WriteAll(file, text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SignedFileRefusedTest,
    ::testing::Values(
        RefusedCase{"OneByteChanged", {},
                    [](SignedFileTest& t, const std::string& p) {
                      t.Sign(p, "maker");
                      // Changed after signing, so the signature beside the package is still that
                      // of the old bytes.
                      ChangeOneByte(p);
                    },
                    "app.fw does not match its signature"},
        RefusedCase{"TrustedCommentEdited", {},
                    [](SignedFileTest& t, const std::string& p) {
                      t.Sign(p, "maker", {"-t", "app v5 build 1"});
                      // Index 2 is the trusted comment. The package and its own signature stay
                      // intact, so only the second signature, the one that covers this comment,
                      // can give the change away.
                      EditLine(p + ".minisig", 2, "trusted comment: app v5 build 2");
                    },
                    "the trusted comment does not match its signature"},
        RefusedCase{"SignedByAnotherKey", {}, [](SignedFileTest& t, const std::string& p) { t.Sign(p, "other"); },
                    "is not trusted; nothing is sent"},
        RefusedCase{"DamagedSignatureFile", {},
                    [](SignedFileTest& t, const std::string& p) {
                      t.Sign(p, "maker");
                      EditLine(p + ".minisig", 1, "not a signature");
                    },
                    "is damaged (line 2 is not base64); nothing is sent"},
        RefusedCase{"RequiredAndMissing", {"--require-signature"}, [](SignedFileTest&, const std::string&) {},
                    "Signature: no signature file (" },
        RefusedCase{"RequiredBySettingsAndMissing", {}, [](SignedFileTest& t, const std::string&) {
                      // The settings bring only the requirement; the key still comes from the
                      // command line, so the two sources have to be combined.
                      t.Settings("[Signature]\nRequire=yes\n");
                    },
                    "a signature is required: nothing is sent"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(SignedFileTest, AGoodSignatureIsOneLineAndTheRecordsSigner) {
  Sign(package_, "maker", {"-t", "app v5.2 release build 118"});
  const std::string log = Path("boards.jsonl");
  const test::ProgramRun run = Upgrade({"--public-key", Path("maker.pub"), "--log", log});
  ASSERT_EQ(run.Status, 0) << run.Out << run.Err;
  const std::string pub = ReadAll(Path("maker.pub"));
  // The ID follows "public key " on the key file's comment line. That text is 11 characters long,
  // so adding 11 lands on the ID's first character, and the ID runs up to the line's end.
  const std::size_t at = pub.find("public key ") + 11;
  const std::string keyId = pub.substr(at, pub.find('\n', at) - at);
  // The size line and the signature line are matched as one string, so nothing may be printed
  // between them, and nothing may follow the comment's closing quote on its line.
  EXPECT_NE(run.Out.find("The file size was read: " + std::to_string(ReadAll(package_).size()) +
                         " bytes.\nSignature: good, key " + keyId + ", \"app v5.2 release build 118\"\n"),
            std::string::npos)
      << run.Out;
  // The whole log is parsed as a single value, which throws if a second record follows: one board
  // must leave exactly one.
  const nlohmann::json record = nlohmann::json::parse(ReadAll(log));
  EXPECT_EQ(record["signature_key_id"], keyId);
  EXPECT_EQ(record["signature_comment"], "app v5.2 release build 118");
  EXPECT_EQ(record["outcome"], "passed");
  // The counterpart of the refusal tests: a run that goes through is seen by the counter, so a
  // zero there means something.
  EXPECT_GT(DeviceRequests(), 0u);
}

// Without a key nothing is checked or said, as before signatures were known;
// with a key and no requirement an unsigned file is sent with a warning.
TEST_F(SignedFileTest, UnsignedFileWithoutAKeyAsBeforeWithAKeyWarned) {
  // The test's home holds no settings file and no option names a key, so this run has no key from
  // either place.
  const test::ProgramRun plain = Upgrade({});
  ASSERT_EQ(plain.Status, 0) << plain.Err;
  EXPECT_EQ(plain.Out.find("Signature"), std::string::npos) << plain.Out;
  // The second upgrade needs a board that has not been through the first. Upgrade picks up the new
  // simulator's path by itself.
  sim_->Stop();
  sim_ = std::make_unique<devsim::Simulator>(devsim::SimulatorOptions{});  // a new board
  sim_->Start();
  const test::ProgramRun warned = Upgrade({"--public-key", Path("maker.pub")});
  ASSERT_EQ(warned.Status, 0) << warned.Err;
  EXPECT_NE(warned.Out.find("Signature: no signature file (" + package_ + ".minisig); sent unsigned\n"),
            std::string::npos)
      << warned.Out;
}

// A station checks the file once, at its start, and every board's record
// names the signer; a bad signature refuses the station before any port is
// opened.
TEST_F(SignedFileTest, AStationChecksOnceAndRecordsTheSignerOnEveryBoard) {
  Sign(package_, "maker", {"-t", "line build"});
  sim_->Stop();
  devsim::SimulatorOptions boards;
  // The same number as --count below and as the records counted from the log.
  boards.Boards = 2;
  boards.BoardGapMs = 1500;
  sim_ = std::make_unique<devsim::Simulator>(boards);
  sim_->Start();
  const std::string log = Path("shift.jsonl");
  const test::ProgramRun run = Run({"upgrade", package_, "--watch", "--count", "2", "--port", sim_->SlavePath(),
                                    "--quiet", "--log", log, "--public-key", Path("maker.pub")});
  ASSERT_EQ(run.Status, 0) << run.Out << run.Err;
  std::size_t said = 0;
  // Goes on one character past each match until none is left. With two boards done, a count of 1
  // shows that the check is not repeated for each of them.
  for (std::size_t at = run.Out.find("Signature: good"); at != std::string::npos;
       at = run.Out.find("Signature: good", at + 1)) {
    ++said;
  }
  EXPECT_EQ(said, 1u) << run.Out;
  std::istringstream records(ReadAll(log));
  int count = 0;
  // One record to a line, each parsed by itself. The count goes up only after a line's checks.
  for (std::string line; std::getline(records, line); ++count) {
    const nlohmann::json r = nlohmann::json::parse(line);
    EXPECT_EQ(r["signature_comment"], "line build");
    EXPECT_FALSE(r["signature_key_id"].get<std::string>().empty());
  }
  // Needed beside the checks in the loop, which an empty log would pass without making any.
  EXPECT_EQ(count, 2);

  // The signature made at the start still lies beside the package and no longer fits it.
  ChangeOneByte(package_);
  const test::ProgramRun refused = Run({"upgrade", package_, "--watch", "--count", "2", "--port", sim_->SlavePath(),
                                        "--quiet", "--public-key", Path("maker.pub")});
  // Judged by status and message, not by counting requests: this simulator has already answered
  // the first run.
  EXPECT_EQ(refused.Status, 3) << refused.Out << refused.Err;
  EXPECT_NE(refused.Out.find("does not match its signature (the file was changed, or the signature is of another "
                             "file); nothing is sent"),
            std::string::npos)
      << refused.Out;
}

TEST_F(SignedFileTest, AKeyThatCannotBeReadRefusesTheRunAsAWrongCommandLine) {
  // Begins as a minisign public key does but is far too short to be one, and names no key file
  // either. The status is 2, for a wrong command line, where a refused package gives 3.
  const test::ProgramRun run = Upgrade({"--public-key", "RWQnotakey"});
  EXPECT_EQ(run.Status, 2) << run.Out;
  EXPECT_NE(run.Err.find("is neither a minisign public key nor a public key file"), std::string::npos) << run.Err;
  EXPECT_EQ(DeviceRequests(), 0u);
}

// Takes one signed package through four runs, and the order matters: the good signature and the
// wrong key are tried before the package is changed. verify gives its good result on stdout and
// its refusals on stderr, while upgrade's refusals above are looked for on stdout.
TEST_F(SignedFileTest, VerifyCommandExitStatusAndReason) {
  Sign(package_, "maker", {"-t", "release"});
  const std::string pub = Path("maker.pub");
  const test::ProgramRun good = Run({"verify", package_, "--public-key", pub});
  EXPECT_EQ(good.Status, 0) << good.Err;
  EXPECT_NE(good.Out.find("Signature: good, key "), std::string::npos) << good.Out;
  EXPECT_NE(good.Out.find(", \"release\""), std::string::npos) << good.Out;
  // A sound key that did not make this signature: the complaint is about trust, not about the
  // file's contents.
  const test::ProgramRun other = Run({"verify", package_, "--public-key", Path("other.pub")});
  EXPECT_EQ(other.Status, 3);
  EXPECT_NE(other.Err.find("is not trusted"), std::string::npos) << other.Err;
  ChangeOneByte(package_);
  const test::ProgramRun changed = Run({"verify", package_, "--public-key", pub});
  EXPECT_EQ(changed.Status, 3);
  EXPECT_NE(changed.Err.find("does not match its signature"), std::string::npos) << changed.Err;
  // The package is still the changed one, yet the message is about the absent signature, since
  // without one there is nothing to compare the package with.
  const test::ProgramRun missing = Run({"verify", package_, "--signature", Path("none.minisig"), "--public-key", pub});
  EXPECT_EQ(missing.Status, 3);
  EXPECT_NE(missing.Err.find("no signature file"), std::string::npos) << missing.Err;
}

// The settings layouts a line engineer writes: each asks for signatures, so
// an unsigned package is refused before the device hears anything; a file
// that is there but cannot be read stops the run with exit 2 and says why.
struct SettingsCase {
  const char* Name;
  void (*Make)(SignedFileTest& t);
  int Status;
  const char* Says;  // on stdout or stderr
};

class SignedFileSettingsTest : public SignedFileTest, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(SignedFileSettingsTest, AskForSignaturesOrStopTheRun) {
  const SettingsCase& c = GetParam();
  c.Make(*this);
  // No options at all: the key and the requirement can come only from the settings file.
  const test::ProgramRun run = Upgrade({});
  EXPECT_EQ(run.Status, c.Status) << run.Out << run.Err;
  EXPECT_NE((run.Out + run.Err).find(c.Says), std::string::npos) << run.Out << run.Err;
  EXPECT_EQ(run.Out.find("Connecting"), std::string::npos) << run.Out;
  EXPECT_EQ(DeviceRequests(), 0u);
}

// Reads from the source tree, which must therefore be present where the tests run and not only
// where they were built.
std::string Example(const char* file) { return ReadAll(std::string(VIREO_SOURCE_DIR) + "/packaging/" + file); }

INSTANTIATE_TEST_SUITE_P(
    Layouts, SignedFileSettingsTest,
    ::testing::Values(
        SettingsCase{"ShippedExampleWithASectionAppended",
                     [](SignedFileTest& t) {
                       // The newline in front makes sure the section header starts a line of its
                       // own, however the example ends.
                       t.Settings(Example("VireoBootLoader.ini.example") + "\n[Signature]\nKey=" + t.MakerKey() +
                                  "\nRequire=yes\n");
                     },
                     3, "a signature is required: nothing is sent"},
        SettingsCase{"WindowsExampleWithASectionAppended",
                     [](SignedFileTest& t) {
                       // Lines end in CR LF here, so a CR left on a value would spoil both the key
                       // and the "yes". No newline is put in front: the example has to end with
                       // one.
                       t.Settings(Example("windows/VireoBootLoader.ini.example") + "[Signature]\r\nKey=" +
                                  t.MakerKey() + "\r\nRequire=yes\r\n");
                     },
                     3, "a signature is required: nothing is sent"},
        SettingsCase{"BlanksInsideTheBrackets",
                     [](SignedFileTest& t) { t.Settings("[ Signature ]\nKey=" + t.MakerKey() + "\nRequire=yes\n"); },
                     3, "a signature is required: nothing is sent"},
        SettingsCase{"RequireInASecondSection",
                     [](SignedFileTest& t) {
                       // The key and the requirement stand in two sections of the same name, one
                       // spelled in lower case, with another section between them. Both must be
                       // gathered for the run to be refused.
                       t.Settings("[Signature]\nKey=" + t.MakerKey() + "\n[Log]\n[signature]\nRequire=yes\n");
                     },
                     3, "a signature is required: nothing is sent"},
        SettingsCase{"RequireGivenTwiceTheLaterHoldsAndIsSaid",
                     [](SignedFileTest& t) {
                       // The status shows which value held: with "no" the unsigned package would
                       // have been sent with a warning, and only "yes" gives 3.
                       t.Settings("[Signature]\nKey=" + t.MakerKey() + "\nRequire=no\n\n[Signature]\nRequire=yes\n");
                     },
                     3, "settings: [Signature] Require is given twice in "},
        SettingsCase{"AFolder",
                     [](SignedFileTest& t) { std::filesystem::create_directories(t.SettingsPath()); },
                     2, "VireoBootLoader.ini cannot be read (a folder, not a plain file)"},
        SettingsCase{"AFifo", [](SignedFileTest& t) { ASSERT_EQ(::mkfifo(t.SettingsPath().c_str(), 0600), 0); },
                     2, "VireoBootLoader.ini cannot be read (a FIFO, not a plain file)"},
        SettingsCase{"ALinkToNothing",
                     [](SignedFileTest& t) { ASSERT_EQ(::symlink("gone.ini", t.SettingsPath().c_str()), 0); },
                     2, "VireoBootLoader.ini cannot be read (a link to nothing)"},
        // A file that opens and fails to read, as it does for root too.
        SettingsCase{"AReadThatFails",
                     [](SignedFileTest& t) { ASSERT_EQ(::symlink("/proc/self/mem", t.SettingsPath().c_str()), 0); },
                     2, "VireoBootLoader.ini cannot be read (Input/output error)"},
        SettingsCase{"NoAccess",
                     [](SignedFileTest& t) {
                       // Written while the file still has its usual mode; once the mode is 0, an
                       // ordinary user can no longer open it.
                       t.Settings("[Signature]\nKey=" + t.MakerKey() + "\nRequire=yes\n");
                       ::chmod(t.SettingsPath().c_str(), 0);
                     },
                     // root reads it all the same, and finds the requirement
                     ::geteuid() == 0 ? 3 : 2,
                     ::geteuid() == 0 ? "a signature is required" : "cannot be read (Permission denied)"}),
    [](const auto& info) { return std::string(info.param.Name); });

// A signature file, a package or a key file that is not a plain file, or a
// link to nothing: refused at once by upgrade, by a station and by verify,
// never waited on (each run is bounded: Run).
struct NotPlainCase {
  const char* Name;
  // Puts the case in place; gives the options besides the package.
  std::vector<std::string> (*Make)(SignedFileTest& t, const std::string& package);
  // 3 where the signature or the package is at fault, 2 where the key file is, as with any key
  // that cannot be read.
  int Status;
  const char* Says;
};

class SignedFileNotPlainTest : public SignedFileTest, public ::testing::WithParamInterface<NotPlainCase> {};

TEST_P(SignedFileNotPlainTest, RefusedAtOnceByUpgradeStationAndVerify) {
  const NotPlainCase& c = GetParam();
  // Called once for the three runs, which share its files and options. They can follow one another
  // because each is refused.
  const std::vector<std::string> options = c.Make(*this, package_);
  std::vector<std::string> upgrade{"upgrade", package_, "--port", sim_->SlavePath(), "--quiet"};
  upgrade.insert(upgrade.end(), options.begin(), options.end());
  // A station is the same upgrade with --watch; its count of 1 would let it end after one board if
  // the case were not refused.
  std::vector<std::string> station = upgrade;
  station.insert(station.end(), {"--watch", "--count", "1"});
  std::vector<std::string> verify{"verify", package_};
  verify.insert(verify.end(), options.begin(), options.end());
  for (const auto& args : {upgrade, station, verify}) {
    const test::ProgramRun run = Run(args);
    // The first and last arguments tell the runs apart: a station's list ends in "1", and verify's
    // begins with "verify".
    EXPECT_EQ(run.Status, c.Status) << args[0] << " " << args.back() << "\n" << run.Out << run.Err;
    EXPECT_NE((run.Out + run.Err).find(c.Says), std::string::npos) << run.Out << run.Err;
  }
  // Covers the three runs together, since they share one simulator.
  EXPECT_EQ(DeviceRequests(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SignedFileNotPlainTest,
    ::testing::Values(
        NotPlainCase{"SignatureFifo",
                     [](SignedFileTest& t, const std::string& p) {
                       // EXPECT, not ASSERT, because ASSERT returns without a value and this
                       // function must return its options. Mode 0600 lets the owner open the FIFO,
                       // so the refusal is about its kind and not about access.
                       EXPECT_EQ(::mkfifo((p + ".minisig").c_str(), 0600), 0);
                       return std::vector<std::string>{"--public-key", t.Path("maker.pub")};
                     },
                     3, ".minisig is damaged (a FIFO, not a plain file)"},
        NotPlainCase{"SignatureLinkToNothing",
                     [](SignedFileTest& t, const std::string& p) {
                       // The target is relative, so it is looked up in the link's own folder,
                       // where nothing has that name.
                       EXPECT_EQ(::symlink("gone.minisig", (p + ".minisig").c_str()), 0);
                       return std::vector<std::string>{"--public-key", t.Path("maker.pub")};
                     },
                     3, ".minisig is damaged (a link to nothing)"},
        NotPlainCase{"SignatureLinkThatLoops",
                     [](SignedFileTest& t, const std::string& p) {
                       // The link names itself, so following it never arrives at a file.
                       EXPECT_EQ(::symlink((p + ".minisig").c_str(), (p + ".minisig").c_str()), 0);
                       return std::vector<std::string>{"--public-key", t.Path("maker.pub")};
                     },
                     3, ".minisig is damaged (a link that loops)"},
        NotPlainCase{"SignatureFolder",
                     [](SignedFileTest& t, const std::string& p) {
                       std::filesystem::create_directories(p + ".minisig");
                       return std::vector<std::string>{"--public-key", t.Path("maker.pub")};
                     },
                     3, ".minisig is damaged (a folder, not a plain file)"},
        NotPlainCase{"PackageFifo",
                     [](SignedFileTest& t, const std::string& p) {
                       // Signed while it is still a plain file, so that a signature is found and
                       // the package itself is what gets refused. It is then removed because
                       // mkfifo fails on a name already taken.
                       t.Sign(p, "maker");
                       std::filesystem::remove(p);
                       EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
                       return std::vector<std::string>{"--public-key", t.Path("maker.pub")};
                     },
                     3, "app.fw (a FIFO, not a plain file)"},
        NotPlainCase{"KeyFileFifo",
                     [](SignedFileTest& t, const std::string& p) {
                       // With a good signature in place, the key file is the only thing wrong.
                       t.Sign(p, "maker");
                       EXPECT_EQ(::mkfifo(t.Path("fifo.pub").c_str(), 0600), 0);
                       return std::vector<std::string>{"--public-key", t.Path("fifo.pub")};
                     },
                     2, "fifo.pub is damaged (a FIFO, not a plain file)"},
        NotPlainCase{"KeyFileLinkToNothing",
                     [](SignedFileTest& t, const std::string& p) {
                       t.Sign(p, "maker");
                       EXPECT_EQ(::symlink("gone.pub", t.Path("gone-link.pub").c_str()), 0);
                       return std::vector<std::string>{"--public-key", t.Path("gone-link.pub")};
                     },
                     2, "gone-link.pub is damaged (a link to nothing)"}),
    [](const auto& info) { return std::string(info.param.Name); });

// verify looks for the signature before it reads the file: a file without
// one is not read at all (here a FIFO nobody writes to, which a read would
// wait on until the run is killed).
TEST_F(SignedFileTest, VerifyLooksForTheSignatureBeforeReadingTheFile) {
  std::filesystem::remove(package_);
  ASSERT_EQ(::mkfifo(package_.c_str(), 0600), 0);
  const test::ProgramRun run = Run({"verify", package_, "--public-key", Path("maker.pub")});
  EXPECT_EQ(run.Status, 3) << run.Err;
  EXPECT_NE(run.Err.find("Signature: no signature file (" + package_ + ".minisig)"), std::string::npos) << run.Err;
  // Neither this file nor a signature for it exists; the missing file is what gets reported.
  const test::ProgramRun missing = Run({"verify", Path("none.fw"), "--public-key", Path("maker.pub")});
  EXPECT_EQ(missing.Status, 3) << missing.Err;
  EXPECT_NE(missing.Err.find("Cannot open file " + Path("none.fw")), std::string::npos) << missing.Err;
}

// S + L in either of minisign's signatures: refused by minisign, refused here.
TEST_F(SignedFileTest, VerifyRefusesSPlusLInEitherSignatureAsMinisignDoes) {
  // In Ed25519, adding the group order L to a signature's S leaves the verification equation true.
  // Only a check that S is below L can tell the altered signature from the real one.
  Sign(package_, "maker", {"-t", "release"});
  const std::string good = ReadAll(package_ + ".minisig");
  // L with its least significant byte first, the order in which the signature stores S and in
  // which the addition below carries.
  static const std::uint8_t kL[32] = {0xED, 0xD3, 0xF5, 0x5C, 0x1A, 0x63, 0x12, 0x58, 0xD6, 0x9C, 0xF7,
                                      0xA2, 0xDE, 0xF9, 0xDE, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
  // Indexes of the file's signature and of the one over the trusted comment. Each pass starts
  // again from the good text, so just one of them is altered at a time.
  for (const std::size_t line : {1u, 3u}) {
    std::vector<std::string> lines = test::LinesOf(good);
    std::vector<std::uint8_t> bytes = DecodeBase64(lines[line]).value();
    // The first signature line holds 10 bytes, the algorithm and key ID, before its 64 of
    // signature; the other holds the 64 alone.
    ASSERT_EQ(bytes.size(), line == 1 ? 74u : 64u);
    // S is the second half of the 64 bytes: it starts at 42 in the first line and at 32 in the
    // other, and runs to the end of both.
    const std::size_t at = (line == 1 ? 10 : 0) + 32;
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
      // Adds byte by byte: 0x20 + 0xED is 0x10D, which stores 0x0D and carries 1. S and L are both
      // far below 2^255, so the sum fits in the 32 bytes and no carry is left over.
      const unsigned sum = bytes[at + i] + kL[i] + carry;
      bytes[at + i] = static_cast<std::uint8_t>(sum);
      carry = sum >> 8;
    }
    lines[line] = Base64Of(bytes);
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    WriteAll(package_ + ".minisig", text);
    // minisign finds the ".minisig" beside the package by itself, so it judges the same altered
    // file as the verify run below.
    const test::ProgramRun reference = test::RunProgram(VIREO_MINISIGN, {"-V", "-p", Path("maker.pub"), "-m", package_});
    EXPECT_NE(reference.Status, 0) << line << reference.Out;
    const test::ProgramRun run = Run({"verify", package_, "--public-key", Path("maker.pub")});
    EXPECT_EQ(run.Status, 3) << line << run.Out << run.Err;
    EXPECT_NE(run.Err.find("is damaged (line " + std::to_string(line + 1) +
                           "'s signature is not in its one form (S is not below the group order))"),
              std::string::npos)
        << run.Err;
  }
}

}  // namespace
}  // namespace vireo
