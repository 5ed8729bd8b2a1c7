// Signatures made by minisign itself: keys and signature files from the real
// tool, checked by the program's own reading of them.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/Base64.h"
#include "base/Crypto.h"
#include "signing/Minisign.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace vireo {
namespace {

using test::RunProgram;
using test::TempDir;
using Bytes = std::vector<std::uint8_t>;

// Reads in binary so that the bytes come back unaltered, then collects them through the stream
// buffer. A file that cannot be opened gives an empty string, not an error, so a wrong path shows
// up later, as a failed check.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The stream is a temporary, destroyed at the end of the statement, which flushes and closes the
// file. That has to happen before the checker or a minisign process opens it. An existing file is
// replaced, not added to.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The encoding counterpart of DecodeBase64, needed to put altered bytes back into a signature
// line. Three bytes become one 24-bit number and then four digits of 6 bits each. The single byte
// "f" (0x66) gives n = 0x660000, digits 25 and 32, and so "Zg==".
std::string Base64Of(const Bytes& bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Bytes past the end count as zero bits. The strict decoder wants the unused bits of the last
    // digit to be zero, so the padding below must go with zeros here.
    const std::uint32_t n = (bytes[i] << 16) | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0) |
                            (i + 2 < bytes.size() ? bytes[i + 2] : 0);
    text += kDigits[n >> 18 & 63];
    text += kDigits[n >> 12 & 63];
    // The third digit holds bits of the second byte and the fourth digit bits of the third, so
    // each turns into "=" when its byte is missing.
    text += i + 1 < bytes.size() ? kDigits[n >> 6 & 63] : '=';
    text += i + 2 < bytes.size() ? kDigits[n & 63] : '=';
  }
  return text;
}

// The lines of a signature file, to change one and write them back.
std::vector<std::string> Lines(const std::string& text) { return test::LinesOf(text); }
// Ends every line with "\n", the last one too, so a changed signature file keeps the four-line
// shape the reader expects.
std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// A signature's S (its second 32 bytes, little-endian) with the group order
// L added: the same signature to libgcrypt 1.10, other bytes, refused by
// minisign. Line `line` of a signature file: 1, the file's signature (after
// "ED" and the key id); 3, the trusted comment's.
const Bytes kGroupOrder{0xED, 0xD3, 0xF5, 0x5C, 0x1A, 0x63, 0x12, 0x58, 0xD6, 0x9C, 0xF7, 0xA2, 0xDE, 0xF9, 0xDE, 0x14,
                        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

std::string WithSPlusL(const std::string& signatureText, std::size_t line) {
  auto lines = Lines(signatureText);
  Bytes bytes = *DecodeBase64(lines[line]);
  const std::size_t s = (line == 1 ? 10 : 0) + 32;
  unsigned carry = 0;
  // Adds from the lowest byte up, as both numbers are little-endian. If S starts with 0xED, the
  // sum 0xED + 0xED = 0x1DA stores 0xDA and carries 1. A genuine S is below L, so S + L is below
  // 2L, which fits in 32 bytes, and the last carry is 0.
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = bytes[s + i] + kGroupOrder[i] + carry;
    bytes[s + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  lines[line] = Base64Of(bytes);
  return Joined(lines);
}

// R (a signature's first 32 bytes) as y = p + 1, the non-canonical bytes of
// the point y = 1.
std::string WithNonCanonicalR(const std::string& signatureText, std::size_t line) {
  auto lines = Lines(signatureText);
  Bytes bytes = *DecodeBase64(lines[line]);
  const std::size_t r = line == 1 ? 10 : 0;
  // In little-endian order p = 2^255 - 19 is ED, thirty times FF, then 7F, so p + 1 differs from
  // it in the first byte alone. The final 7F leaves the top bit clear, which is the sign of x and
  // not part of y. S stays as it was, so R is the one thing wrong with the form.
  bytes[r] = 0xEE;
  for (std::size_t i = 1; i < 31; ++i) bytes[r + i] = 0xFF;
  bytes[r + 31] = 0x7F;
  lines[line] = Base64Of(bytes);
  return Joined(lines);
}

// Two key pairs made by minisign (no password), a package-sized file, and
// its signatures: the default (prehashed) one and the legacy one.
class MinisignTest : public ::testing::Test {
 public:
  // Public because MakerKeyId, outside the class, calls it. It needs the folder made by
  // SetUpTestSuite, which does not exist yet when the case tables are built, so the cases hold
  // bare file names and the test bodies turn them into paths.
  static std::string Path(const std::string& name) { return dir_->Path() + "/" + name; }

 protected:
  // Runs once for each suite built on this fixture, so the plain tests and the table of cases each
  // get their own folder and freshly made keys. Key ids therefore differ from run to run, and the
  // tests read the expected id from the .pub file. Tests of one suite share these files and must
  // not write over them.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    for (const char* name : {"maker", "other"}) {
      // -W leaves the secret key unencrypted, so minisign asks for no password here or when it
      // signs below, and the tests run unattended.
      const test::ProgramRun made = RunProgram(
          VIREO_MINISIGN, {"-G", "-W", "-p", Path(std::string(name) + ".pub"), "-s", Path(std::string(name) + ".key")});
      ASSERT_EQ(made.Status, 0) << made.Err;
    }
    Bytes file(60000);
    // A fixed pattern, so the package is the same in every run. As 131 is odd, the low bytes go
    // through all 256 values before they repeat: 17, 148, 23 and so on.
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i * 131 + 17);
    dir_->Write("app.fw", file);
    Sign("maker", "app.fw.minisig", {"-t", "app v5.2 release build 118"});
    Sign("maker", "legacy.minisig", {"-l", "-t", "legacy build"});
    Sign("other", "other.minisig", {"-t", "someone else"});
    // A legacy signature of a file too large for it to be checked.
    Bytes large(kMaxEd25519MessageSize + 1, 0x5A);
    dir_->Write("large.fw", large);
    // Called directly since Sign works on app.fw alone. minisign itself signs this file without
    // complaint, so the refusal tested later comes from the program's own size limit and not from
    // a bad signature.
    const test::ProgramRun signedRun = RunProgram(
        VIREO_MINISIGN, {"-S", "-l", "-s", Path("maker.key"), "-m", Path("large.fw"), "-x", Path("large.minisig")});
    ASSERT_EQ(signedRun.Status, 0) << signedRun.Err;
  }
  static void TearDownTestSuite() {
    delete dir_;
    // dir_ is shared by the suites on this fixture. Clearing it leaves no dangling pointer between
    // the end of one suite and the setup of the next.
    dir_ = nullptr;
  }

  // Signs app.fw with the named secret key, and `extra` adds options such as -t for the trusted
  // comment or -l for the legacy form. A failed ASSERT leaves this function but not its caller, so
  // the setup goes on and the failure is still reported.
  static void Sign(const std::string& key, const std::string& signature, std::vector<std::string> extra) {
    std::vector<std::string> args{"-S", "-s", Path(key + ".key"), "-m", Path("app.fw"), "-x", Path(signature)};
    args.insert(args.end(), extra.begin(), extra.end());
    const test::ProgramRun signedRun = RunProgram(VIREO_MINISIGN, args);
    ASSERT_EQ(signedRun.Status, 0) << signedRun.Err;
  }
  // Uses EXPECT because an ASSERT cannot return from a function that gives a value. If loading
  // fails, the reason is recorded and a default key is handed back, so the test goes on to its own
  // checks without dereferencing an empty optional.
  static MinisignPublicKey Key(const std::string& name) {
    std::string why;
    const auto key = LoadMinisignPublicKey(Path(name + ".pub"), why);
    EXPECT_TRUE(key) << why;
    return key.value_or(MinisignPublicKey{});
  }
  // Reads the package anew at each call, so a case may alter its copy without spoiling app.fw for
  // the next one.
  static Bytes File() {
    const std::string text = ReadText(Path("app.fw"));
    return Bytes(text.begin(), text.end());
  }

  static TempDir* dir_;
};
TempDir* MinisignTest::dir_ = nullptr;

// One row: start from a genuine signature file, let Change alter the package bytes, the signature
// text or both in memory, then compare the verdict and the wording of the log line.
struct SignatureCase {
  const char* Name;
  const char* Signature;  // the signature file it starts from
  std::function<void(Bytes& file, std::string& signature)> Change;
  SignatureVerdict Verdict;
  const char* LineHas;  // a part of what the log line says
};

// Takes the files and helpers from MinisignTest and adds the parameter, so the rows run against
// real minisign output.
class MinisignCaseTest : public MinisignTest, public ::testing::WithParamInterface<SignatureCase> {};

TEST_P(MinisignCaseTest, VerdictAndLine) {
  const SignatureCase& c = GetParam();
  Bytes file = File();
  std::string signature = ReadText(Path(c.Signature));
  c.Change(file, signature);
  // The altered text goes to a file of its own, which each case overwrites, so the signatures made
  // in the setup stay intact.
  const std::string signatureFile = Path("checked.minisig");
  WriteText(signatureFile, signature);
  // The maker's key is the one trusted key, which is what makes other.minisig, a valid signature
  // by a different key, come out as UntrustedKey.
  const SignatureCheck check = CheckFileSignature(file, signatureFile, {Key("maker")});
  EXPECT_EQ(check.Verdict, c.Verdict) << check.Detail;
  // The two names are labels for the log text, not the paths that were checked. That is why the
  // expected lines can speak of app.fw although checked.minisig was read.
  const std::string line = SignatureLine(check, "app.fw", "app.fw.minisig");
  EXPECT_NE(line.find(c.LineHas), std::string::npos) << line;
}

// Rows without a change still need a callable, because the test calls Change unconditionally and
// an empty std::function would throw.
void Unchanged(Bytes&, std::string&) {}

// The id of the maker's key, as minisign prints it in its .pub file.
std::string MakerKeyId() {
  const std::string text = ReadText(MinisignTest::Path("maker.pub"));
  // 11 is the length of "public key ", so the id runs from just behind those words to the end of
  // the line.
  const std::size_t at = text.find("public key ") + 11;
  return text.substr(at, text.find('\n', at) - at);
}

// The rows also pin down which fault is told when several could be. A signature in the wrong form
// is Damaged and an unknown key id is UntrustedKey, while FileChanged and CommentChanged are kept
// for well-formed signatures whose key id is trusted.
INSTANTIATE_TEST_SUITE_P(
    Minisign, MinisignCaseTest,
    ::testing::Values(
        SignatureCase{"PrehashedGood", "app.fw.minisig", Unchanged, SignatureVerdict::Good,
                      "Signature: good, key "},
        SignatureCase{"LegacyGood", "legacy.minisig", Unchanged, SignatureVerdict::Good, ", \"legacy build\""},
        SignatureCase{"UntrustedCommentEditedStillGood", "app.fw.minisig",
                      [](Bytes&, std::string& s) {
                        auto lines = Lines(s);
                        // No signature covers the first line, so any text may stand there. The log
                        // line quotes the trusted comment instead.
                        lines[0] = "untrusted comment: anything at all";
                        s = Joined(lines);
                      },
                      SignatureVerdict::Good, "\"app v5.2 release build 118\""},
        SignatureCase{"WindowsLineEndsStillGood", "app.fw.minisig",
                      [](Bytes&, std::string& s) {
                        std::string crlf;
                        for (const std::string& line : Lines(s)) crlf += line + "\r\n";
                        s = crlf;
                      },
                      SignatureVerdict::Good, "Signature: good"},
        SignatureCase{"OneByteOfThePackageChanged", "app.fw.minisig", [](Bytes& f, std::string&) { f[4000] ^= 0x01; },
                      SignatureVerdict::FileChanged, "app.fw does not match its signature"},
        SignatureCase{"OneByteChangedLegacy", "legacy.minisig", [](Bytes& f, std::string&) { f.back() ^= 0x80; },
                      SignatureVerdict::FileChanged, "does not match its signature"},
        SignatureCase{"ByteAddedAtTheEnd", "app.fw.minisig", [](Bytes& f, std::string&) { f.push_back(0); },
                      SignatureVerdict::FileChanged, "does not match its signature"},
        SignatureCase{"TrustedCommentEdited", "app.fw.minisig",
                      [](Bytes&, std::string& s) {
                        auto lines = Lines(s);
                        // The package and its own signature still agree here. The trusted comment
                        // is covered by the signature on the last line, so that one fails, and the
                        // verdict must name the comment rather than the file.
                        lines[2] = "trusted comment: app v5.3 release build 119";
                        s = Joined(lines);
                      },
                      SignatureVerdict::CommentChanged, "the trusted comment does not match its signature"},
        SignatureCase{"ByAnotherKey", "other.minisig", Unchanged, SignatureVerdict::UntrustedKey, "is not trusted"},
        SignatureCase{"Truncated", "app.fw.minisig", [](Bytes&, std::string& s) { s.resize(s.size() / 2); },
                      SignatureVerdict::Damaged, "is damaged"},
        SignatureCase{"Empty", "app.fw.minisig", [](Bytes&, std::string& s) { s.clear(); },
                      SignatureVerdict::Damaged, "is damaged (0 lines, not 4)"},
        SignatureCase{"GarbledSignatureLine", "app.fw.minisig",
                      [](Bytes&, std::string& s) {
                        auto lines = Lines(s);
                        // "*" is not a base64 digit. Replacing a character, not adding one, keeps
                        // the line's length right, so the row tests the alphabet check and not a
                        // length check.
                        lines[1][5] = '*';
                        s = Joined(lines);
                      },
                      SignatureVerdict::Damaged, "line 2 is not base64"},
        SignatureCase{"WrongAlgorithmBytes", "app.fw.minisig",
                      [](Bytes&, std::string& s) {
                        auto lines = Lines(s);
                        auto bytes = *DecodeBase64(lines[1]);
                        // The first two decoded bytes name the algorithm, "ED" for prehashed and
                        // "Ed" for legacy. Anything else is refused as damage, since there is no
                        // telling what the signature covers.
                        bytes[0] = 'X';
                        bytes[1] = 'y';
                        lines[1] = Base64Of(bytes);
                        s = Joined(lines);
                      },
                      SignatureVerdict::Damaged, "unknown signature algorithm"},
        SignatureCase{"SignatureBitFlipped", "app.fw.minisig",
                      [](Bytes&, std::string& s) {
                        auto lines = Lines(s);
                        auto bytes = *DecodeBase64(lines[1]);
                        // Byte 40 lies in R (40 - 10 = byte 30 of it), and S is left alone. The
                        // form check still passes, so the mismatch is found by the verification
                        // itself and gives FileChanged, not Damaged.
                        bytes[40] ^= 0x04;
                        lines[1] = Base64Of(bytes);
                        s = Joined(lines);
                      },
                      SignatureVerdict::FileChanged, "does not match its signature"},
        SignatureCase{"KeyIdChangedInTheSignature", "app.fw.minisig",
                      [](Bytes&, std::string& s) {
                        auto lines = Lines(s);
                        auto bytes = *DecodeBase64(lines[1]);
                        // Bytes 2 to 9 are the key id. The signature bytes are untouched and would
                        // still verify under the maker's key, but the key is looked up by id, so
                        // none is found.
                        bytes[2] ^= 0xFF;
                        lines[1] = Base64Of(bytes);
                        s = Joined(lines);
                      },
                      SignatureVerdict::UntrustedKey, "is not trusted"},
        // S + L: libgcrypt 1.10 takes it for S; minisign refuses it
        // (MinisignTest.SPlusLIsRefusedAsMinisignRefusesIt).
        SignatureCase{"FileSignatureSPlusL", "app.fw.minisig", [](Bytes&, std::string& s) { s = WithSPlusL(s, 1); },
                      SignatureVerdict::Damaged, "is damaged (line 2's signature is not in its one form (S is not "
                                                 "below the group order))"},
        SignatureCase{"GlobalSignatureSPlusL", "app.fw.minisig", [](Bytes&, std::string& s) { s = WithSPlusL(s, 3); },
                      SignatureVerdict::Damaged, "is damaged (line 4's signature is not in its one form (S is not "
                                                 "below the group order))"},
        SignatureCase{"LegacyGlobalSignatureSPlusL", "legacy.minisig",
                      [](Bytes&, std::string& s) { s = WithSPlusL(s, 3); }, SignatureVerdict::Damaged,
                      "S is not below the group order"},
        SignatureCase{"FileSignatureRNotCanonical", "app.fw.minisig",
                      [](Bytes&, std::string& s) { s = WithNonCanonicalR(s, 1); }, SignatureVerdict::Damaged,
                      "line 2's signature is not in its one form (R is not a canonical point)"},
        SignatureCase{"GlobalSignatureRNotCanonical", "app.fw.minisig",
                      [](Bytes&, std::string& s) { s = WithNonCanonicalR(s, 3); }, SignatureVerdict::Damaged,
                      "line 4's signature is not in its one form (R is not a canonical point)"},
        SignatureCase{"GlobalSignatureCut", "app.fw.minisig",
                      [](Bytes&, std::string& s) {
                        auto lines = Lines(s);
                        // A 64-byte signature takes 88 base64 characters. Cutting at 44, a
                        // multiple of four, leaves valid base64 that decodes to 33 bytes, so it is
                        // the length that must be caught.
                        lines[3] = lines[3].substr(0, 44);
                        s = Joined(lines);
                      },
                      SignatureVerdict::Damaged, "line 4"}),
    [](const auto& info) { return std::string(info.param.Name); });

// The reference: Debian's minisign refuses S + L in either signature (as
// "Signature verification failed" or "Comment signature verification
// failed"), and so does the program, before libgcrypt is asked.
TEST_F(MinisignTest, SPlusLIsRefusedAsMinisignRefusesIt) {
  const std::string good = ReadText(Path("app.fw.minisig"));
  // The untouched signature has to pass first. Otherwise the refusals below could come from a
  // wrong path or option and would prove nothing about S + L.
  const test::ProgramRun accepted =
      RunProgram(VIREO_MINISIGN, {"-V", "-q", "-p", Path("maker.pub"), "-m", Path("app.fw"), "-x", Path("app.fw.minisig")});
  ASSERT_EQ(accepted.Status, 0) << accepted.Err;
  for (const std::size_t line : {1u, 3u}) {
    const std::string changed = Path("splusl" + std::to_string(line) + ".minisig");
    WriteText(changed, WithSPlusL(good, line));
    const test::ProgramRun reference =
        RunProgram(VIREO_MINISIGN, {"-V", "-p", Path("maker.pub"), "-m", Path("app.fw"), "-x", changed});
    EXPECT_NE(reference.Status, 0) << line;
    // The search is case-sensitive, which tells the two messages apart: "Comment signature
    // verification failed" does not contain "Signature verification failed" with its capital S.
    // Both output streams are searched, so it does not matter which one minisign writes to.
    EXPECT_NE((reference.Out + reference.Err).find(line == 1 ? "Signature verification failed" : "Comment signature verification failed"),
              std::string::npos)
        << reference.Out << reference.Err;
    const SignatureCheck check = CheckFileSignature(File(), changed, {Key("maker")});
    EXPECT_EQ(check.Verdict, SignatureVerdict::Damaged) << line;
    EXPECT_NE(check.Detail.find("S is not below the group order"), std::string::npos) << check.Detail;
  }
}

// The canonical bounds themselves: L - 1 and p - 1 pass, L and p do not.
TEST(Ed25519Test, CanonicalFormIsBelowTheGroupOrderAndThePrime) {
  std::array<std::uint8_t, 32> n{};
  std::copy(kGroupOrder.begin(), kGroupOrder.end(), n.begin());
  EXPECT_FALSE(Ed25519ScalarCanonical(n));
  // The number is little-endian, so byte 0 is the lowest: 0xED becomes 0xEC without a borrow,
  // which gives L - 1.
  n[0] -= 1;
  EXPECT_TRUE(Ed25519ScalarCanonical(n));
  n.fill(0xFF);
  EXPECT_FALSE(Ed25519ScalarCanonical(n));
  n.fill(0xFF);
  n[0] = 0xED;
  n[31] = 0x7F;  // p
  EXPECT_FALSE(Ed25519PointCanonical(n));
  // Setting the top bit changes the sign of x and not y, so y is still p. The check has to mask
  // that bit before it compares, or it would judge the sign together with the number.
  n[31] = 0xFF;  // p with x's sign bit
  EXPECT_FALSE(Ed25519PointCanonical(n));
  // The sign bit is still set here and must not matter. Canonical speaks of the form alone: the
  // KeyWithXZeroAndItsSignBit row below uses the same y and sign bit and is still refused as a
  // key.
  n[0] = 0xEC;  // p - 1
  EXPECT_TRUE(Ed25519PointCanonical(n));
}

TEST_F(MinisignTest, NoSignatureFileIsSaidAsSuch) {
  // A file that does not exist has its own verdict, while one that exists but is empty counts as
  // Damaged (the Empty row above). The log can so tell an unsigned package from a broken
  // signature.
  const SignatureCheck check = CheckFileSignature(File(), Path("missing.minisig"), {Key("maker")});
  EXPECT_EQ(check.Verdict, SignatureVerdict::NoSignature);
  EXPECT_EQ(SignatureLine(check, "app.fw", "app.fw.minisig"), "Signature: no signature file (app.fw.minisig)");
}

TEST_F(MinisignTest, TheKeyIdIsShownAsMinisignShowsIt) {
  // The signing key stands second on purpose: keys are picked by id, so their order in the list
  // must not decide the verdict.
  const SignatureCheck check = CheckFileSignature(File(), Path("app.fw.minisig"), {Key("other"), Key("maker")});
  ASSERT_EQ(check.Verdict, SignatureVerdict::Good);
  EXPECT_EQ(check.KeyId, MakerKeyId());
  EXPECT_EQ(SignatureLine(check, "app.fw", "app.fw.minisig"),
            "Signature: good, key " + MakerKeyId() + ", \"app v5.2 release build 118\"");
}

// A key whose id was changed (a key pinned by mistake, or a forged id) is not
// the signature's key: refused by id, never tried against another key's id.
TEST_F(MinisignTest, APublicKeyWhoseIdDoesNotMatchTheSignatureIsNotTrusted) {
  MinisignPublicKey key = Key("maker");
  // The key bytes are still the maker's and would verify the signature, so this shows that the id
  // alone rules the key out. The log line names the id found in the signature, not that of the key
  // on offer.
  key.KeyId[0] ^= 0x01;
  const SignatureCheck check = CheckFileSignature(File(), Path("app.fw.minisig"), {key});
  EXPECT_EQ(check.Verdict, SignatureVerdict::UntrustedKey);
  EXPECT_EQ(SignatureLine(check, "app.fw", "s"), "Signature: key " + MakerKeyId() + " is not trusted");
}

// The other key with the maker's id (a key id is no secret) cannot sign for it.
TEST_F(MinisignTest, AnotherKeyUnderTheMakersIdDoesNotMatch) {
  MinisignPublicKey impostor = Key("other");
  impostor.KeyId = Key("maker").KeyId;
  EXPECT_EQ(CheckFileSignature(File(), Path("app.fw.minisig"), {impostor}).Verdict, SignatureVerdict::FileChanged);
  // Two trusted keys now share one id. A failure under the first must not end the check, as the
  // second may be the real signer, so FileChanged may be given only once no key of that id
  // matches.
  EXPECT_EQ(CheckFileSignature(File(), Path("app.fw.minisig"), {impostor, Key("maker")}).Verdict,
            SignatureVerdict::Good);
}

// A legacy signature covers the whole file in one Ed25519 message, which
// libgcrypt takes only up to kMaxEd25519MessageSize bytes: a larger file is
// refused with what to do, never taken as changed and never handed over.
TEST_F(MinisignTest, ALegacySignatureOfALargeFileIsRefusedWithWhatToDo) {
  // large.fw is one byte over the limit, the smallest size that must be refused. It is read here
  // because File gives app.fw alone.
  const std::string text = ReadText(Path("large.fw"));
  const SignatureCheck check = CheckFileSignature(Bytes(text.begin(), text.end()), Path("large.minisig"), {Key("maker")});
  EXPECT_EQ(check.Verdict, SignatureVerdict::TooLargeForLegacy);
  EXPECT_NE(SignatureLine(check, "large.fw", "large.fw.minisig").find("signed with minisign's default"),
            std::string::npos);
}

TEST_F(MinisignTest, ASignatureFileFarTooBigIsDamagedAndNotRead) {
  // One byte over the limit. The detail looked for speaks of the size, not of lines or base64, so
  // the size must be judged before the content is parsed.
  WriteText(Path("big.minisig"), std::string(kMaxSignatureFileSize + 1, 'A'));
  const SignatureCheck check = CheckFileSignature(File(), Path("big.minisig"), {Key("maker")});
  EXPECT_EQ(check.Verdict, SignatureVerdict::Damaged);
  EXPECT_NE(check.Detail.find("far more than a signature"), std::string::npos);
}

TEST_F(MinisignTest, PublicKeyFromItsTextOrItsFile) {
  const std::string pub = ReadText(Path("maker.pub"));
  // In a .pub file the first line is a comment and the second is the key in base64.
  // LoadMinisignPublicKey takes either that bare text or a path, and both must lead to the same
  // key.
  const std::string base64 = Lines(pub)[1];
  std::string why;
  const auto fromText = LoadMinisignPublicKey(base64, why);
  ASSERT_TRUE(fromText) << why;
  EXPECT_EQ(KeyIdText(fromText->KeyId), MakerKeyId());
  const auto fromFile = LoadMinisignPublicKey(Path("maker.pub"), why);
  ASSERT_TRUE(fromFile) << why;
  EXPECT_EQ(fromFile->Key, fromText->Key);
}

struct BadKeyCase {
  const char* Name;
  const char* Text;
  const char* WhyHas;
};

class BadPublicKeyTest : public ::testing::TestWithParam<BadKeyCase> {};

TEST_P(BadPublicKeyTest, RefusedWithItsReason) {
  std::string why;
  // Goes straight to the parser, so no key file and no minisign run is needed, and a refusal must
  // fill `why` with a reason a user can act on.
  EXPECT_FALSE(ParseMinisignPublicKey(GetParam().Text, why));
  EXPECT_NE(why.find(GetParam().WhyHas), std::string::npos) << why;
}

// A whole key is 42 bytes (2 of algorithm, 8 of id, 32 of key), or 56 base64 characters. TooShort
// has 48 characters, valid base64 for 36 bytes, so it gets past the decoder and fails on length.
// The later rows have the right length and fail on what the bytes mean.
INSTANTIATE_TEST_SUITE_P(
    Keys, BadPublicKeyTest,
    ::testing::Values(BadKeyCase{"Empty", "", "not a minisign public key"},
                      BadKeyCase{"NotBase64", "RWQ7rzQt2Gwp*P2IwNF2PRQaMEPWrl33CBbdo9SJg4NnSX/hrgqyxO0M", "not base64"},
                      BadKeyCase{"TooShort", "RWQ7rzQt2GwpSP2IwNF2PRQaMEPWrl33CBbdo9SJg4NnSX/h", "not 42"},
                      // "Ex" in place of "Ed": another algorithm's key
                      BadKeyCase{"NotEd25519", "RXg7rzQt2GwpSP2IwNF2PRQaMEPWrl33CBbdo9SJg4NnSX/hrgqyxO0M", "not an Ed25519"},
                      // "Ed", a key id, and a key whose y is 1: libgcrypt would
                      // abort the program on it
                      BadKeyCase{"DegenerateKey", "RWQ7rzQt2GwpSAEAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
                                 "not a usable Ed25519 public key"},
                      // y = p + 1: the point y = 1 again, not in its canonical form
                      BadKeyCase{"NonCanonicalKey", "RWQ7rzQt2GwpSO7///////////////////////////////////////9/",
                                 "not a usable Ed25519 public key (not in its canonical form)"},
                      // y = p - 1, the point (0, -1): libgcrypt would abort
                      // the program on it, whichever x's sign bit says
                      BadKeyCase{"KeyWithXZero", "RWQ7rzQt2GwpSOz///////////////////////////////////////9/",
                                 "not a usable Ed25519 public key"},
                      BadKeyCase{"KeyWithXZeroAndItsSignBit",
                                 "RWQ7rzQt2GwpSOz/////////////////////////////////////////",
                                 "not a usable Ed25519 public key"},
                      BadKeyCase{"CommentWithoutKey", "untrusted comment: minisign public key 48296CD82D34AF3B\n",
                                 "needs the key on the line after"}),
    [](const auto& info) { return std::string(info.param.Name); });

// Keys whose y is shorter than libgcrypt's words make its Ed25519 code abort
// the program: they are refused before they reach it.
TEST(Ed25519Test, KeysLibgcryptCannotTakeAreRefusedNotHandedOver) {
  const std::uint8_t message[3] = {1, 2, 3};
  std::array<std::uint8_t, 64> signature{};
  signature.fill(0x22);
  // Each count is how many of the highest bytes of y are zero: 32 makes the whole key zero, 31
  // leaves just byte 0, and 8 and 4 clear the upper bytes of a longer number.
  for (const int zeros : {32, 31, 8, 4}) {
    std::array<std::uint8_t, 32> key{};
    key.fill(0x11);
    key[0] = zeros == 31 ? 1 : 0x11;  // 31: the point y = 1
    // Little-endian order puts the highest bytes at the end, so the zeros are written from byte 31
    // downwards.
    for (int i = 0; i < zeros; ++i) key[31 - static_cast<std::size_t>(i)] = 0;
    EXPECT_FALSE(Ed25519KeyUsable(key)) << zeros;
    // Ed25519Verify must refuse such a key by itself, since a caller may not have asked
    // Ed25519KeyUsable first. Reaching the next line at all is part of the test, as an abort in
    // libgcrypt would end the whole test program.
    EXPECT_FALSE(Ed25519Verify(key, message, signature)) << zeros;
  }
  std::array<std::uint8_t, 32> usable{};
  usable.fill(0x11);
  // A small but nonzero top byte is enough, so the refusal is not stretched to keys whose y merely
  // has a low highest byte.
  usable[31] = 0x01;
  EXPECT_TRUE(Ed25519KeyUsable(usable));
}

// minisign prints a key id as a number: without leading zeros.
TEST(KeyIdTextTest, AsMinisignPrintsIt) {
  // The id is stored lowest byte first and printed as a number, so the last byte, 0x48, leads the
  // text. With 0x08 in its place the leading zero goes and 15 digits remain, and an id of all
  // zeros still prints one "0".
  EXPECT_EQ(KeyIdText({0x3B, 0xAF, 0x34, 0x2D, 0xD8, 0x6C, 0x29, 0x48}), "48296CD82D34AF3B");
  EXPECT_EQ(KeyIdText({0x3B, 0xAF, 0x34, 0x2D, 0xD8, 0x6C, 0x29, 0x08}), "8296CD82D34AF3B");
  EXPECT_EQ(KeyIdText({0x01, 0, 0, 0, 0, 0, 0, 0}), "1");
  EXPECT_EQ(KeyIdText({}), "0");
}

struct Base64Case {
  const char* Text;
  bool Valid;
  const char* Bytes;
};

TEST(Base64Test, DecodesStrictly) {
  // "Zh==" would give "f" just as "Zg==" does, but its unused bits are not zero, so it is refused
  // and a byte string keeps one single spelling. A trailing line end is refused too, so callers
  // must strip it first. Empty text is valid and gives no bytes, which leaves the length check to
  // the caller.
  const Base64Case cases[] = {
      {"", true, ""},           {"Zg==", true, "f"},      {"Zm8=", true, "fo"},    {"Zm9v", true, "foo"},
      {"Zm9vYmFy", true, "foobar"}, {"Zh==", false, ""}, {"Zm9", false, ""},      {"Zm9v\n", false, ""},
      {"Z===", false, ""},      {"=Zm9", false, ""},      {"Zg=a", false, ""},     {"Zm 9v", false, ""},
  };
  for (const Base64Case& c : cases) {
    const auto bytes = DecodeBase64(c.Text);
    EXPECT_EQ(bytes.has_value(), c.Valid) << c.Text;
    // Both conditions are needed: an empty result must not be dereferenced, and a bad text that
    // was wrongly accepted has already failed above and has no expected bytes to compare.
    if (bytes && c.Valid) {
      EXPECT_EQ(std::string(bytes->begin(), bytes->end()), c.Bytes) << c.Text;
    }
  }
}

}  // namespace
}  // namespace vireo
