// Signed packages and font sheets end to end: keys and signatures made by
// Debian's minisign, vireo-boot against simulated devices on pseudo-
// terminals. A file that is refused leaves the device without a single
// request; a good signature is one log line and the board record's signer.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devsim/Simulator.h"
#include "support/PackageBuilder.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace vireo {
namespace {

using test::Bytes;

// Builds a package, two key pairs and a simulated device for a test, signs or alters files, then
// runs vireo-boot and checks its output, exit status and what the device received. The fixture
// holds the shared state: a temporary folder for keys, package, logs and the home, and the
// simulator whose port the upgrade runs use. Signing comes before altering, so that the signature
// belongs to the earlier content. Counting the device's requests ends the simulator, so it has to
// follow the last run that needs the port.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream is closed at the end of the statement, so a program started next reads the
// full text. Existing content is replaced, not added to.
void WriteAll(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The helpers are public because the refused cases are plain functions that get the fixture by
// reference and call it from outside the class.
class SignedFileTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The runs trust "maker"; "other" makes signatures and keys that do not match it. -W creates
    // the secret key without a password, so that neither this step nor a later signing waits for
    // input.
    for (const char* name : {"maker", "other"}) {
      const test::ProgramRun made =
          test::RunProgram(VIREO_MINISIGN, {"-G", "-W", "-p", Path(std::string(name) + ".pub"), "-s",
                                            Path(std::string(name) + ".key")});
      ASSERT_EQ(made.Status, 0) << made.Err;
    }
    Bytes flash(300);
    // The bytes vary with their position: the first are 1, 8 and 15, and index 37 gives 260, which
    // wraps to 4.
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
  // The simulator is null after DeviceRequests, and also when SetUp stopped early at a failed
  // assertion, since TearDown still runs then.
  void TearDown() override {
    if (sim_) sim_->Stop();
  }

  std::string Path(const std::string& name) const { return dir_.Path() + "/" + name; }
  // The settings file of the user vireo-boot runs as (each run has a home of
  // its own, so that the machine's settings play no part).
  void Settings(const std::string& text) {
    // The folders must exist first: an ofstream does not create them, and WriteAll would not
    // report the failure.
    std::filesystem::create_directories(Path("home/.config/vireo-boot-loader"));
    WriteAll(Path("home/.config/vireo-boot-loader/VireoBootLoader.ini"), text);
  }
  test::ProgramRun Run(const std::vector<std::string>& args) {
    // env takes the leading NAME=value arguments as variables for the program that follows them.
    // Both variables are set so that the settings are looked up below the test's home, where
    // Settings writes them, and not in the tester's own.
    std::vector<std::string> all{"HOME=" + Path("home"), "XDG_CONFIG_HOME=", VIREO_BOOT};
    all.insert(all.end(), args.begin(), args.end());
    return test::RunProgram("env", all);
  }
  // minisign puts the signature beside the file as its name plus ".minisig", the path the tests
  // edit or expect. Extra arguments carry the trusted comment, as in {"-t", "release"}. The
  // function returns void because ASSERT_EQ needs that.
  void Sign(const std::string& file, const std::string& key, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-S", "-s", Path(key + ".key"), "-m", file};
    args.insert(args.end(), extra.begin(), extra.end());
    const test::ProgramRun run = test::RunProgram(VIREO_MINISIGN, args);
    ASSERT_EQ(run.Status, 0) << run.Err;
  }
  // Asks the simulator for its port at each call, so it follows a replaced simulator, and must not
  // be called after DeviceRequests has released it.
  test::ProgramRun Upgrade(std::vector<std::string> extra) {
    std::vector<std::string> args{"upgrade", package_, "--port", sim_->SlavePath(), "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args);
  }
  // Stops the simulator before reading its record, so that the count is final, then releases it.
  // It can therefore be called once for a simulator, after the runs that use it.
  std::size_t DeviceRequests() {
    sim_->Stop();
    const std::size_t requests = sim_->Record().Requests.size();
    sim_.reset();
    return requests;
  }

  test::TempDir dir_;
  std::string package_;
  std::unique_ptr<devsim::Simulator> sim_;
};

struct RefusedCase {
  const char* Name;
  std::vector<std::string> Options;  // besides --public-key maker.pub
  // Makes the case: the package and its signature as the case has them.
  void (*Make)(SignedFileTest& t, const std::string& package);
  // Looked for in stdout, where the upgrade log gives the reason.
  const char* Says;
};

class SignedFileRefusedTest : public SignedFileTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(SignedFileRefusedTest, RefusedBeforeTheDeviceHearsAnything) {
  const RefusedCase& c = GetParam();
  // The files must be in their final state before the upgrade starts, as the program reads them
  // then.
  c.Make(*this, package_);
  std::vector<std::string> options{"--public-key", Path("maker.pub")};
  options.insert(options.end(), c.Options.begin(), c.Options.end());
  const test::ProgramRun run = Upgrade(options);
  EXPECT_EQ(run.Status, 3) << run.Out << run.Err;
  EXPECT_NE(run.Out.find(c.Says), std::string::npos) << run.Out;
  EXPECT_EQ(run.Out.find("Connecting"), std::string::npos) << run.Out;
  // The log lacking "Connecting" shows only what was printed; the simulator's own count shows that
  // no request arrived.
  EXPECT_EQ(DeviceRequests(), 0u);
}

// Flips one bit at offset 200 and keeps the length, so the content alone can give the change away.
// XOR with a non-zero mask cannot leave the byte as it was: 0x5A would become 0x4A. The file must
// be longer than 200 bytes.
void ChangeOneByte(const std::string& package) {
  std::string bytes = ReadAll(package);
  bytes[200] ^= 0x10;
  WriteAll(package, bytes);
}

// The index counts from 0, and one past the last line changes nothing. In a minisign signature
// file 0 is the untrusted comment, 1 the signature, 2 the trusted comment and 3 the signature over
// that comment.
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
                      ChangeOneByte(p);
                    },
                    "app.fw does not match its signature"},
        RefusedCase{"TrustedCommentEdited", {},
                    [](SignedFileTest& t, const std::string& p) {
                      t.Sign(p, "maker", {"-t", "app v5 build 1"});
                      // The package and its own signature stay intact here; it is the second
                      // signature, which covers the trusted comment, that no longer fits.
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
                      // The requirement comes from the settings file alone; the command line has
                      // no --require-signature and the package was not signed.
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
  // "public key " is 11 characters long, so the id starts right after it and runs to the end of
  // that line. Taking it from the key file lets the test work with a newly made key.
  const std::size_t at = pub.find("public key ") + 11;
  const std::string keyId = pub.substr(at, pub.find('\n', at) - at);
  // The expected text spans two lines, so it also fixes the place of the signature line, directly
  // after the file size.
  EXPECT_NE(run.Out.find("The file size was read: " + std::to_string(ReadAll(package_).size()) +
                         " bytes.\nSignature: good, key " + keyId + ", \"app v5.2 release build 118\"\n"),
            std::string::npos)
      << run.Out;
  // Parsing the whole file as one JSON value works because one upgrade leaves one record; a second
  // line would make it throw.
  const nlohmann::json record = nlohmann::json::parse(ReadAll(log));
  EXPECT_EQ(record["signature_key_id"], keyId);
  EXPECT_EQ(record["signature_comment"], "app v5.2 release build 118");
  EXPECT_EQ(record["outcome"], "passed");
  EXPECT_GT(DeviceRequests(), 0u);
}

// Without a key nothing is checked or said, as before signatures were known;
// with a key and no requirement an unsigned file is sent with a warning.
TEST_F(SignedFileTest, UnsignedFileWithoutAKeyAsBeforeWithAKeyWarned) {
  const test::ProgramRun plain = Upgrade({});
  ASSERT_EQ(plain.Status, 0) << plain.Err;
  EXPECT_EQ(plain.Out.find("Signature"), std::string::npos) << plain.Out;
  // The first simulator has already been upgraded, so the second run gets a fresh one, and Upgrade
  // picks up its port.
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
  // Two boards match --count 2, so the station ends by itself after the second.
  boards.Boards = 2;
  boards.BoardGapMs = 1500;
  sim_ = std::make_unique<devsim::Simulator>(boards);
  sim_->Start();
  const std::string log = Path("shift.jsonl");
  const test::ProgramRun run = Run({"upgrade", package_, "--watch", "--count", "2", "--port", sim_->SlavePath(),
                                    "--quiet", "--log", log, "--public-key", Path("maker.pub")});
  ASSERT_EQ(run.Status, 0) << run.Out << run.Err;
  std::size_t said = 0;
  // Counts the occurrences by searching again one character past the last hit. Two boards but one
  // such line show that the check is not repeated for a board.
  for (std::size_t at = run.Out.find("Signature: good"); at != std::string::npos;
       at = run.Out.find("Signature: good", at + 1)) {
    ++said;
  }
  EXPECT_EQ(said, 1u) << run.Out;
  std::istringstream records(ReadAll(log));
  int count = 0;
  // The log has one JSON object on a line, so the number of lines read is the number of boards
  // recorded.
  for (std::string line; std::getline(records, line); ++count) {
    const nlohmann::json r = nlohmann::json::parse(line);
    EXPECT_EQ(r["signature_comment"], "line build");
    EXPECT_FALSE(r["signature_key_id"].get<std::string>().empty());
  }
  EXPECT_EQ(count, 2);

  // The signature made at the start is left in place, so it now belongs to other bytes. The full
  // message is compared because it names both possible causes.
  ChangeOneByte(package_);
  const test::ProgramRun refused = Run({"upgrade", package_, "--watch", "--count", "2", "--port", sim_->SlavePath(),
                                        "--quiet", "--public-key", Path("maker.pub")});
  EXPECT_EQ(refused.Status, 3) << refused.Out << refused.Err;
  EXPECT_NE(refused.Out.find("does not match its signature (the file was changed, or the signature is of another "
                             "file); nothing is sent"),
            std::string::npos)
      << refused.Out;
}

TEST_F(SignedFileTest, AKeyThatCannotBeReadRefusesTheRunAsAWrongCommandLine) {
  // A key that cannot be used gives status 2 and a message on stderr, unlike a refused file, which
  // gives 3 with its reason on stdout.
  const test::ProgramRun run = Upgrade({"--public-key", "RWQnotakey"});
  EXPECT_EQ(run.Status, 2) << run.Out;
  EXPECT_NE(run.Err.find("is neither a minisign public key nor a public key file"), std::string::npos) << run.Err;
  EXPECT_EQ(DeviceRequests(), 0u);
}

// The verify command needs no port. A good result is printed on stdout, and the reason for a
// refusal on stderr with status 3.
TEST_F(SignedFileTest, VerifyCommandExitStatusAndReason) {
  Sign(package_, "maker", {"-t", "release"});
  const std::string pub = Path("maker.pub");
  const test::ProgramRun good = Run({"verify", package_, "--public-key", pub});
  EXPECT_EQ(good.Status, 0) << good.Err;
  EXPECT_NE(good.Out.find("Signature: good, key "), std::string::npos) << good.Out;
  EXPECT_NE(good.Out.find(", \"release\""), std::string::npos) << good.Out;
  // Checked while the package is still unchanged, so the untrusted key is the sole reason to
  // refuse.
  const test::ProgramRun other = Run({"verify", package_, "--public-key", Path("other.pub")});
  EXPECT_EQ(other.Status, 3);
  EXPECT_NE(other.Err.find("is not trusted"), std::string::npos) << other.Err;
  ChangeOneByte(package_);
  const test::ProgramRun changed = Run({"verify", package_, "--public-key", pub});
  EXPECT_EQ(changed.Status, 3);
  EXPECT_NE(changed.Err.find("does not match its signature"), std::string::npos) << changed.Err;
  // --signature names a file that does not exist, although the usual one still lies beside the
  // package, so the option replaces the default path.
  const test::ProgramRun missing = Run({"verify", package_, "--signature", Path("none.minisig"), "--public-key", pub});
  EXPECT_EQ(missing.Status, 3);
  EXPECT_NE(missing.Err.find("no signature file"), std::string::npos) << missing.Err;
}

}  // namespace
}  // namespace vireo
