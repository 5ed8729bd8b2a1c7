// The serial port against real pseudo-terminals: opening, exclusive use, line
// settings, reads and writes, the connection procedure.

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "serial/LinuxSerialSpeed.h"
#include "serial/Tcomsocket.h"
#include "tests/serial/FaultyPlatform.h"
#include "tests/support/ManualClock.h"
#include "tests/support/PtyPair.h"

namespace vireo {
namespace {

using test::FaultyPlatform;
using test::PtyPair;

bool IsExclusive(int fd) {
  int exclusive = 0;
  return ::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
}

class ComSocketPtyTest : public ::testing::Test {
 protected:
  // Waits, on a clock that only moves as the wait sleeps, until `count` bytes
  // are queued: the pty's line discipline hands bytes over a moment after
  // the master wrote them.
  bool Queued(TCOMSocket& socket, std::uint32_t count) {
    test::ManualClock clock;
    socket.Clock = &clock;
    const bool ok = socket.WaitForData(count, 5000, nullptr, 1);
    socket.Clock = &SystemClock();
    return ok;
  }

  PtyPair pty;
  TCOMSocket socket;
};

TEST_F(ComSocketPtyTest, OpenTakesThePortExclusivelyAndCloseGivesItBack) {
  ASSERT_TRUE(socket.SetPortName(pty.Path()));
  ASSERT_TRUE(socket.Open()) << socket.LastError().Describe();
  EXPECT_TRUE(socket.IsOpen());
  EXPECT_TRUE(IsExclusive(pty.Slave()));

  ASSERT_TRUE(socket.Close());
  EXPECT_FALSE(socket.IsOpen());
  EXPECT_FALSE(IsExclusive(pty.Slave()));
  EXPECT_TRUE(socket.Close());  // closing a closed port
}

// The upgrade closes the port and connects again at another speed in the
// middle of its run.
TEST_F(ComSocketPtyTest, TheSamePortOpensAgainAfterClose) {
  for (std::uint32_t baud : {9600u, 115200u, 9600u}) {
    ASSERT_TRUE(socket.Connect(pty.Path(), baud)) << socket.LastError().Describe();
    EXPECT_EQ(socket.State.BaudRate, baud);
    ASSERT_TRUE(socket.Close());
  }
  // And after the object that held it is gone.
  {
    TCOMSocket holder;
    ASSERT_TRUE(holder.Connect(pty.Path(), 9600));
  }
  EXPECT_TRUE(socket.Connect(pty.Path(), 9600)) << socket.LastError().Describe();
}

TEST_F(ComSocketPtyTest, OpenAgainWhileOpenReopens) {
  ASSERT_TRUE(socket.SetPortName(pty.Path()));
  ASSERT_TRUE(socket.Open());
  EXPECT_TRUE(socket.Open()) << socket.LastError().Describe();
  EXPECT_TRUE(socket.IsOpen());
}

// The tests run as root in CI, where the tty's exclusive flag does not
// apply; the lock on the device still keeps a second user out.
TEST_F(ComSocketPtyTest, ASecondOpenOfAHeldPortFails) {
  ASSERT_TRUE(socket.Connect(pty.Path(), 9600));
  TCOMSocket second;
  ASSERT_TRUE(second.SetPortName(pty.Path()));
  EXPECT_FALSE(second.Open());
  EXPECT_FALSE(second.IsOpen());
  EXPECT_EQ(second.LastError().Kind, SerialFailure::Busy);
  EXPECT_EQ(second.LastError().Device, pty.Path());
  EXPECT_FALSE(second.LastError().Hint().empty());
  // The failed open took nothing from the holder.
  EXPECT_TRUE(IsExclusive(pty.Slave()));
  EXPECT_TRUE(socket.IsOpen());
}

TEST_F(ComSocketPtyTest, APortLockedByAnotherToolDoesNotOpen) {
  const int other = ::open(pty.Path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  EXPECT_FALSE(socket.Connect(pty.Path(), 9600));
  EXPECT_EQ(socket.LastError().Kind, SerialFailure::Busy);
  ::close(other);
  EXPECT_TRUE(socket.Connect(pty.Path(), 9600)) << socket.LastError().Describe();
}

struct SpeedCase {
  std::uint32_t Baud;
  speed_t Code;
};

class ConnectSettingsTest : public ComSocketPtyTest, public ::testing::WithParamInterface<SpeedCase> {};

TEST_P(ConnectSettingsTest, LeavesARaw8N1LineWithoutFlowControl) {
  // Start from a line set up the way a login terminal would be.
  termios cooked = pty.Settings();
  cooked.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
  cooked.c_iflag |= ICRNL | IXON | IXOFF | PARMRK | ISTRIP;
  cooked.c_oflag |= OPOST | ONLCR;
  cooked.c_cflag |= PARENB | CSTOPB | CRTSCTS;
  cooked.c_cflag = (cooked.c_cflag & ~CSIZE) | CS7;
  ASSERT_EQ(::tcsetattr(pty.Slave(), TCSANOW, &cooked), 0);

  ASSERT_TRUE(socket.Connect(pty.Path(), GetParam().Baud)) << socket.LastError().Describe();

  const termios t = pty.Settings();
  EXPECT_EQ(::cfgetospeed(&t), GetParam().Code);
  EXPECT_EQ(::cfgetispeed(&t), GetParam().Code);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | PARMRK | ISTRIP | ICRNL | INLCR | IGNCR | INPCK), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);

  // What the object holds is what it read back from the driver.
  EXPECT_EQ(socket.State.BaudRate, GetParam().Baud);
  EXPECT_EQ(socket.State.ByteSize, 8);
  EXPECT_EQ(socket.State.Parity, 0);
  EXPECT_EQ(socket.State.StopBits, 0);
  EXPECT_TRUE(socket.State.fBinary);
  EXPECT_FALSE(socket.State.fOutxCtsFlow);
  EXPECT_FALSE(socket.State.fOutX);
  EXPECT_FALSE(socket.State.fInX);
  EXPECT_EQ(socket.InQueueSize, 1024u);
  EXPECT_EQ(socket.OutQueueSize, 1024u);
  EXPECT_EQ(socket.Timeouts.WriteTotalTimeoutMultiplier, 10u);
  EXPECT_EQ(socket.Timeouts.WriteTotalTimeoutConstant, 100u);
}

INSTANTIATE_TEST_SUITE_P(Speeds, ConnectSettingsTest,
                         ::testing::Values(SpeedCase{9600, B9600}, SpeedCase{115200, B115200},
                                           SpeedCase{57600, B57600}, SpeedCase{921600, B921600}),
                         [](const ::testing::TestParamInfo<SpeedCase>& info) {
                           return std::to_string(info.param.Baud);
                         });

// Speeds without a Bnnn code go through the kernel's arbitrary-speed
// interface (termios2), which a pseudo-terminal takes; the speed is read back
// from the kernel, and a later standard speed replaces it in both directions.
class ArbitrarySpeedTest : public ComSocketPtyTest, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(ArbitrarySpeedTest, IsSetAndReadBackThenReplacedByAStandardOne) {
  const std::uint32_t baud = GetParam();
  ASSERT_TRUE(socket.Connect(pty.Path(), baud)) << socket.LastError().Describe();
  EXPECT_EQ(socket.State.BaudRate, baud);
  std::uint32_t in = 0;
  std::uint32_t out = 0;
  ASSERT_EQ(linux_tty::ReadSpeeds(pty.Slave(), in, out), 0);
  EXPECT_EQ(in, baud);
  EXPECT_EQ(out, baud);

  // Another port object, opened afresh, reads the same speed from the driver.
  ASSERT_TRUE(socket.Close());
  TCOMSocket other;
  ASSERT_TRUE(other.SetPortName(pty.Path()) && other.Open() && other.GetState());
  EXPECT_EQ(other.State.BaudRate, baud);
  ASSERT_TRUE(other.Close());

  // The upgrade's switch to 115200: no trace of the old speed either way.
  ASSERT_TRUE(socket.Connect(pty.Path(), 115200)) << socket.LastError().Describe();
  const termios t = pty.Settings();
  EXPECT_EQ(::cfgetospeed(&t), static_cast<speed_t>(B115200));
  EXPECT_EQ(::cfgetispeed(&t), static_cast<speed_t>(B115200));
  ASSERT_EQ(linux_tty::ReadSpeeds(pty.Slave(), in, out), 0);
  EXPECT_EQ(in, 115200u);
  EXPECT_EQ(out, 115200u);
  EXPECT_EQ(socket.State.BaudRate, 115200u);
}

INSTANTIATE_TEST_SUITE_P(Speeds, ArbitrarySpeedTest, ::testing::Values(14400u, 250000u, 31250u, 12345u),
                         [](const ::testing::TestParamInfo<std::uint32_t>& info) {
                           return std::to_string(info.param);
                         });

// Every byte value passes both ways unchanged: no CR/LF translation, no
// XON/XOFF, null and 0xFF bytes kept, no echo.
TEST_F(ComSocketPtyTest, EveryByteValuePassesUnchanged) {
  ASSERT_TRUE(socket.Connect(pty.Path(), 115200));
  std::vector<std::uint8_t> all(256);
  std::iota(all.begin(), all.end(), 0);

  EXPECT_EQ(socket.Write(all.data(), 256), 256u);
  EXPECT_EQ(pty.Receive(256), all);

  pty.Send(all);
  ASSERT_TRUE(Queued(socket, 256));
  std::vector<std::uint8_t> got(300);
  EXPECT_EQ(socket.Read(got.data(), 300), 256u);
  got.resize(256);
  EXPECT_EQ(got, all);
  EXPECT_EQ(socket.InQueue(), 0u);
  EXPECT_TRUE(pty.Receive(1, std::chrono::milliseconds(20)).empty());  // nothing echoed
}

TEST_F(ComSocketPtyTest, ReadTakesOnlyWhatIsQueuedAndNeverWaits) {
  ASSERT_TRUE(socket.Connect(pty.Path(), 9600));
  std::uint8_t buffer[7] = {};
  EXPECT_EQ(socket.Read(buffer, 7), 0u);  // empty queue: at once

  pty.Send({1, 2, 3});
  ASSERT_TRUE(Queued(socket, 3));
  EXPECT_EQ(socket.InQueue(), 3u);
  EXPECT_EQ(socket.Read(buffer, 0), 0u);
  EXPECT_EQ(socket.Read(nullptr, 7), 0u);
  EXPECT_EQ(socket.InQueue(), 3u);
  EXPECT_EQ(socket.Read(buffer, 7), 3u);
  EXPECT_EQ(buffer[0], 1);
  EXPECT_EQ(buffer[2], 3);

  pty.Send({4, 5, 6, 7, 8});
  ASSERT_TRUE(Queued(socket, 5));
  EXPECT_EQ(socket.Read(buffer, 2), 2u);
  EXPECT_EQ(socket.InQueue(), 3u);
}

TEST_F(ComSocketPtyTest, AClosedPortNeitherReadsNorWrites) {
  std::uint8_t buffer[4] = {1, 2, 3, 4};
  EXPECT_EQ(socket.Write(buffer, 4), 0u);
  EXPECT_EQ(socket.Read(buffer, 4), 0u);
  EXPECT_EQ(socket.InQueue(), 0u);
  EXPECT_FALSE(socket.GetState());
  EXPECT_FALSE(socket.SetState());
  EXPECT_FALSE(socket.SetTimeouts());
  EXPECT_FALSE(socket.SetupQueues());
  EXPECT_FALSE(socket.UpdateStatus());
}

TEST_F(ComSocketPtyTest, WriteOfNothingWritesNothing) {
  ASSERT_TRUE(socket.Connect(pty.Path(), 9600));
  const std::uint8_t byte = 0x42;
  EXPECT_EQ(socket.Write(&byte, 0), 0u);
  EXPECT_EQ(socket.Write(nullptr, 1), 0u);
  EXPECT_TRUE(pty.Receive(1, std::chrono::milliseconds(20)).empty());
}

// A device that takes nothing: the write gives up at its time-out and
// reports what the driver took.
TEST_F(ComSocketPtyTest, WriteStopsAtItsTimeOutWhenTheLineIsFull) {
  ASSERT_TRUE(socket.Connect(pty.Path(), 115200));
  socket.Timeouts.WriteTotalTimeoutMultiplier = 0;
  socket.Timeouts.WriteTotalTimeoutConstant = 20;
  ASSERT_TRUE(socket.SetTimeouts());
  const std::vector<std::uint8_t> big(4 << 20, 0x5A);
  const std::uint32_t written = socket.Write(big.data(), static_cast<std::uint32_t>(big.size()));
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, big.size());
}

TEST_F(ComSocketPtyTest, WriteToADeviceThatWentAwayFails) {
  ASSERT_TRUE(socket.Connect(pty.Path(), 9600));
  pty.CloseMaster();
  const std::uint8_t frame[7] = {};
  EXPECT_EQ(socket.Write(frame, 7), 0u);
  EXPECT_EQ(socket.LastError().Kind, SerialFailure::Disconnected);
}

// Connect stops at the first step that fails, and leaves the port as that
// step left it.
struct ConnectFailureCase {
  const char* Label;
  const char* Name;  // "" for the pty
  std::uint32_t Baud;
  FaultyPlatform::Step Failing;
  int OnCall;
  bool OpenAfter;
  SerialFailure Kind;
};

class ConnectFailureTest : public ::testing::TestWithParam<ConnectFailureCase> {};

TEST_P(ConnectFailureTest, StopsAtTheFailingStep) {
  const ConnectFailureCase& c = GetParam();
  PtyPair pty;
  TCOMSocket socket(std::make_unique<FaultyPlatform>(c.Failing, c.OnCall));
  const std::string name = *c.Name != '\0' ? c.Name : pty.Path();
  EXPECT_FALSE(socket.Connect(name, c.Baud));
  EXPECT_EQ(socket.IsOpen(), c.OpenAfter);
  EXPECT_EQ(socket.LastError().Kind, c.Kind) << socket.LastError().Describe();
  EXPECT_FALSE(socket.LastError().Describe().empty());
}

using Step = FaultyPlatform::Step;
INSTANTIATE_TEST_SUITE_P(
    Steps, ConnectFailureTest,
    ::testing::Values(
        ConnectFailureCase{"BadName", "com3", 9600, Step::None, 1, false, SerialFailure::InvalidName},
        ConnectFailureCase{"NoNumber", "COMx", 9600, Step::None, 1, false, SerialFailure::InvalidName},
        ConnectFailureCase{"NoDevice", "/dev/pts/no-such-pty", 9600, Step::None, 1, false,
                           SerialFailure::NoSuchDevice},
        // Opens, but is no terminal: the first read of the settings fails.
        ConnectFailureCase{"NotATerminal", "/dev/null", 9600, Step::None, 1, true, SerialFailure::NotATerminal},
        ConnectFailureCase{"FirstGetState", "", 9600, Step::GetState, 1, true, SerialFailure::Disconnected},
        // 0 baud would hang the line up.
        ConnectFailureCase{"SpeedZero", "", 0, Step::None, 1, true, SerialFailure::UnsupportedSetting},
        ConnectFailureCase{"SetState", "", 9600, Step::SetState, 1, true, SerialFailure::Disconnected},
        ConnectFailureCase{"SetupQueues", "", 9600, Step::SetupQueues, 1, true, SerialFailure::Disconnected},
        ConnectFailureCase{"SetTimeouts", "", 9600, Step::SetTimeouts, 1, true, SerialFailure::Disconnected},
        ConnectFailureCase{"ReadBack", "", 9600, Step::GetState, 2, true, SerialFailure::Disconnected}),
    [](const ::testing::TestParamInfo<ConnectFailureCase>& info) { return std::string(info.param.Label); });

TEST_F(ComSocketPtyTest, ConnectFailsWhenTheDeviceIsBusy) {
  TCOMSocket holder;
  ASSERT_TRUE(holder.Connect(pty.Path(), 9600));
  EXPECT_FALSE(socket.Connect(pty.Path(), 9600));
  EXPECT_FALSE(socket.IsOpen());
  EXPECT_EQ(socket.LastError().Kind, SerialFailure::Busy);
}

// The upgrade's second connection, after the device went away since the
// first one: the first success counts for nothing.
TEST_F(ComSocketPtyTest, ASecondConnectFailsWhenTheDeviceHasGone) {
  ASSERT_TRUE(socket.Connect(pty.Path(), 9600));
  ASSERT_TRUE(socket.Close());
  pty.CloseMaster();
  EXPECT_FALSE(socket.Connect(pty.Path(), 115200));
  EXPECT_TRUE(socket.LastError().Failed());
}

TEST_F(ComSocketPtyTest, ASuccessfulConnectClearsTheLastError) {
  EXPECT_FALSE(socket.Connect("/dev/pts/no-such-pty", 9600));
  ASSERT_TRUE(socket.LastError().Failed());
  ASSERT_TRUE(socket.Connect(pty.Path(), 9600));
  EXPECT_FALSE(socket.LastError().Failed());
}

// Whether the answers are checked against the line's time. A pty has no
// line; LineTimeKept stands for a port that the system gives as a line. What
// the answers show holds across the reconnection at another speed, and no
// later answer undoes it; only the next run forgets it. The setting forces it.
struct LineTimeCase {
  std::string Name;
  std::optional<bool> GivenAsALine;  // LineTimeKept; unset: the pty as it is
  LineTimeCheck Setting;
  bool BeforeShown;  // KeepsLineTime while nothing was shown
  bool TurnedOff;    // what LineTimeShownNotKept returns the first time
};

class LineTimeTest : public ComSocketPtyTest, public ::testing::WithParamInterface<LineTimeCase> {};

TEST_P(LineTimeTest, ShownOnceForTheRun) {
  const LineTimeCase& c = GetParam();
  socket.LineTimeKept = c.GivenAsALine;
  socket.LineTimeCheckSetting = c.Setting;
  ASSERT_TRUE(socket.Connect(pty.Path(), 9600)) << socket.LastError().Describe();
  EXPECT_EQ(socket.KeepsLineTime(), c.BeforeShown);
  EXPECT_EQ(socket.LineTimeShownNotKept(), c.TurnedOff);
  EXPECT_FALSE(socket.LineTimeShownNotKept());  // said once
  const bool afterShown = c.Setting == LineTimeCheck::On;
  EXPECT_EQ(socket.KeepsLineTime(), afterShown);
  ASSERT_TRUE(socket.Close());
  ASSERT_TRUE(socket.Connect(pty.Path(), 115200));
  EXPECT_EQ(socket.KeepsLineTime(), afterShown);
  socket.ForgetLineTimeShown();
  EXPECT_EQ(socket.KeepsLineTime(), c.BeforeShown);
}

INSTANTIATE_TEST_SUITE_P(
    Ports, LineTimeTest,
    ::testing::Values(LineTimeCase{"PtyHasNoLine", std::nullopt, LineTimeCheck::Auto, false, false},
                      LineTimeCase{"PortGivenAsALine", true, LineTimeCheck::Auto, true, true},
                      LineTimeCase{"ForcedOnOnAPty", std::nullopt, LineTimeCheck::On, true, false},
                      LineTimeCase{"ForcedOnOnALine", true, LineTimeCheck::On, true, false},
                      LineTimeCase{"ForcedOffOnALine", true, LineTimeCheck::Off, false, false}),
    [](const auto& info) { return info.param.Name; });

TEST(LineTimeCheckTextTest, AutoOnOffInAnyCase) {
  EXPECT_EQ(LineTimeCheckOf("auto"), LineTimeCheck::Auto);
  EXPECT_EQ(LineTimeCheckOf("ON"), LineTimeCheck::On);
  EXPECT_EQ(LineTimeCheckOf(" Off\t"), LineTimeCheck::Off);
  for (const char* wrong : {"", "yes", "1", "o n", "auto,on", "offf", "true"}) {
    EXPECT_EQ(LineTimeCheckOf(wrong), std::nullopt) << wrong;
  }
  for (const LineTimeCheck check : {LineTimeCheck::Auto, LineTimeCheck::On, LineTimeCheck::Off}) {
    EXPECT_EQ(LineTimeCheckOf(LineTimeCheckName(check)), check);
  }
}

}  // namespace
}  // namespace vireo
