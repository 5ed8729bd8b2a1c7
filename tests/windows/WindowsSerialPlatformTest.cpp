// The serial port on Windows: the Win32 calls against a COM port of the
// system. scripts/test-windows.sh registers a port whose other end is
// vireo-devsim on a pseudo-terminal (a number of 10 or more, which only the
// "\\.\COMn" name reaches) and names it in VIREO_TEST_DEVICE_PORT.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/TextEncoding.h"
#include "serial/Tcomsocket.h"
#include "serial/WindowsSerialError.h"

namespace vireo {
namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes kVersionRequest{0xFF, 0x45, 0x00, 0x00, 0x00, 0x00, 0x45};
const Bytes kVersionAnswer{0xFF, 0x45, 0x05, 0x00, 0x00, 0x00, 0x4A};  // protocol version 5

class WindowsSerialPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* name = std::getenv("VIREO_TEST_DEVICE_PORT");
    if (name == nullptr || *name == '\0') GTEST_SKIP() << "VIREO_TEST_DEVICE_PORT names no port with a device";
    portName_ = name;
  }

  std::string portName_;
};

TEST_F(WindowsSerialPortTest, ConnectSetsTheLineAndReadsTheSpeedBack) {
  for (const std::uint32_t baud : {9600u, 115200u}) {
    TCOMSocket port;
    ASSERT_TRUE(port.Connect(portName_, baud)) << port.LastError().Describe();
    EXPECT_EQ(port.State.BaudRate, baud);
    EXPECT_EQ(port.State.ByteSize, 8);
    EXPECT_EQ(port.State.Parity, NOPARITY);
    EXPECT_EQ(port.State.StopBits, ONESTOPBIT);
    EXPECT_TRUE(port.State.fBinary);
    // DTR and RTS are not read back: a pseudo-terminal has no modem lines,
    // and wine then reports both as enabled whatever was set.
    EXPECT_FALSE(port.State.fOutxCtsFlow);
    EXPECT_FALSE(port.State.fOutX);
    EXPECT_FALSE(port.State.fInX);
    EXPECT_FALSE(port.State.fErrorChar);
    EXPECT_FALSE(port.State.fNull);
    EXPECT_TRUE(port.Close());
    EXPECT_FALSE(port.IsOpen());
  }
}

// The wait sleeps on the port and takes the first byte from the driver; the
// byte still counts as waiting and comes out first, whatever the reads' sizes.
TEST_F(WindowsSerialPortTest, AnswerArrivesWholeAfterTheWaitInPiecesOfAnySize) {
  TCOMSocket port;
  ASSERT_TRUE(port.Connect(portName_, 115200)) << port.LastError().Describe();
  std::uint8_t buffer[16] = {};
  EXPECT_EQ(port.Read(buffer, sizeof buffer), 0u);  // nothing queued: at once, nothing

  ASSERT_EQ(port.Write(kVersionRequest.data(), 7), 7u);
  std::uint32_t elapsed = 0xFFFFFFFF;
  ASSERT_TRUE(port.WaitForData(7, 3000, &elapsed, 10));
  EXPECT_LE(elapsed, 3000u);
  EXPECT_EQ(port.InQueue(), 7u);

  Bytes answer;
  EXPECT_EQ(port.Read(buffer, 1), 1u);
  answer.insert(answer.end(), buffer, buffer + 1);
  EXPECT_EQ(port.Read(buffer, 2), 2u);
  answer.insert(answer.end(), buffer, buffer + 2);
  EXPECT_EQ(port.Read(buffer, sizeof buffer), 4u);
  answer.insert(answer.end(), buffer, buffer + 4);
  EXPECT_EQ(answer, kVersionAnswer);
  EXPECT_EQ(port.InQueue(), 0u);

  // A second exchange on the same connection: the wait's time-outs stay in
  // force and change nothing for reads and writes.
  ASSERT_EQ(port.Write(kVersionRequest.data(), 7), 7u);
  ASSERT_TRUE(port.WaitForData(7, 3000, nullptr, 10));
  EXPECT_EQ(port.Read(buffer, sizeof buffer), 7u);
  EXPECT_EQ(Bytes(buffer, buffer + 7), kVersionAnswer);
}

// The thread's own processor time, user and kernel, in milliseconds.
double ThreadCpuMs() {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return -1;
  const auto ms = [](const FILETIME& t) {
    return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e4;
  };
  return ms(kernel) + ms(user);
}

double WallMs() {
  LARGE_INTEGER now{}, frequency{};
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(now.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

// A wait for more bytes than come (a short answer, or an answer that stops
// half way when the adapter is pulled) sleeps on the port from the first
// byte to its time-out: the thread uses a small part of the wall time, never
// a whole processor. The bytes that did come are all still there afterwards.
TEST_F(WindowsSerialPortTest, WaitForAShortAnswerSleepsUntilItsTimeOut) {
  TCOMSocket port;
  ASSERT_TRUE(port.Connect(portName_, 115200)) << port.LastError().Describe();
  for (const std::uint32_t pollMs : {10u, 100u}) {
    ASSERT_EQ(port.Write(kVersionRequest.data(), 7), 7u);
    const double cpuBefore = ThreadCpuMs();
    const double wallBefore = WallMs();
    // The device answers 7 bytes; 8 are asked for.
    EXPECT_FALSE(port.WaitForData(8, 1500, nullptr, pollMs));
    const double wall = WallMs() - wallBefore;
    const double cpu = ThreadCpuMs() - cpuBefore;
    ASSERT_GE(cpuBefore, 0.0);
    EXPECT_GE(wall, 1400.0);
    EXPECT_LT(cpu, wall / 20) << "processor time " << cpu << " ms in a wait of " << wall << " ms (poll " << pollMs
                              << " ms)";
    EXPECT_EQ(port.InQueue(), 7u);
    std::uint8_t buffer[16] = {};
    EXPECT_EQ(port.Read(buffer, sizeof buffer), 7u);
    EXPECT_EQ(Bytes(buffer, buffer + 7), kVersionAnswer);
    EXPECT_EQ(port.InQueue(), 0u);
  }
}

// Windows' serial drivers refuse a second open of a port (no sharing); wine
// does not, so under wine this case has nothing to check.
TEST_F(WindowsSerialPortTest, ASecondOpenIsRefusedAsAPortThatAnotherProgramHolds) {
  TCOMSocket first;
  ASSERT_TRUE(first.Connect(portName_, 9600)) << first.LastError().Describe();
  TCOMSocket second;
  ASSERT_TRUE(second.SetPortName(portName_));
  if (second.Open()) GTEST_SKIP() << "this system lets a second program open the port";
  EXPECT_FALSE(second.IsOpen());
  EXPECT_EQ(second.LastError().Kind, SerialFailure::Busy) << second.LastError().Describe();
  EXPECT_EQ(second.LastError().Code, ERROR_ACCESS_DENIED);
  EXPECT_NE(second.LastError().Hint().find("another program holds the port"), std::string::npos);
  // Closed, the port opens again (the upgrade reopens it at the new speed).
  EXPECT_TRUE(first.Close());
  EXPECT_TRUE(second.Connect(portName_, 115200)) << second.LastError().Describe();
}

struct MissingPortCase {
  const char* Name;
  const char* PortName;
  const char* Device;  // what CreateFile was asked for
};

class WindowsMissingPortTest : public ::testing::TestWithParam<MissingPortCase> {};

TEST_P(WindowsMissingPortTest, OpenFailsWithTheSystemsReason) {
  const MissingPortCase& c = GetParam();
  TCOMSocket port;
  EXPECT_FALSE(port.Connect(c.PortName, 9600));
  EXPECT_FALSE(port.IsOpen());
  const SerialError& error = port.LastError();
  EXPECT_EQ(error.Kind, SerialFailure::NoSuchDevice) << error.Describe();
  EXPECT_EQ(error.Code, ERROR_FILE_NOT_FOUND) << error.Describe();
  EXPECT_EQ(error.Device, c.Device);
  EXPECT_FALSE(error.Text.empty());
  EXPECT_NE(error.Describe().find(c.Device), std::string::npos) << error.Describe();
  EXPECT_FALSE(error.Hint().empty());
}

INSTANTIATE_TEST_SUITE_P(Names, WindowsMissingPortTest,
                         ::testing::Values(MissingPortCase{"OneDigit", "COM8", "\\\\.\\COM8"},
                                           MissingPortCase{"TwoDigits", "COM97", "\\\\.\\COM97"},
                                           MissingPortCase{"ThreeDigits", "COM250", "\\\\.\\COM250"},
                                           MissingPortCase{"Negative", "COM-3", "\\\\.\\COM-3"}),
                         [](const auto& info) { return std::string(info.param.Name); });

struct WindowsErrorCase {
  const char* Name;
  const char* Operation;
  DWORD Code;
  SerialFailure Kind;
};

class WindowsErrorKindTest : public ::testing::TestWithParam<WindowsErrorCase> {};

// "Access denied" is a port that another program holds only where the open
// says it; USB serial drivers give it from the calls on an open port once the
// adapter has been pulled out.
TEST_P(WindowsErrorKindTest, TheCallAndTheCodeGiveTheKind) {
  const WindowsErrorCase& c = GetParam();
  const SerialError error = WindowsSerialError(c.Operation, "\\\\.\\COM7", c.Code);
  EXPECT_EQ(error.Kind, c.Kind) << error.Describe();
  EXPECT_EQ(error.Code, static_cast<int>(c.Code));
  EXPECT_FALSE(error.Text.empty());
  EXPECT_TRUE(IsValidUtf8(error.Text)) << error.Text;
  EXPECT_EQ(error.Text.find('\n'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, WindowsErrorKindTest,
    ::testing::Values(WindowsErrorCase{"OpenDenied", "CreateFile", ERROR_ACCESS_DENIED, SerialFailure::Busy},
                      WindowsErrorCase{"OpenShared", "CreateFile", ERROR_SHARING_VIOLATION, SerialFailure::Busy},
                      WindowsErrorCase{"OpenMissing", "CreateFile", ERROR_FILE_NOT_FOUND, SerialFailure::NoSuchDevice},
                      WindowsErrorCase{"ReadDenied", "ReadFile", ERROR_ACCESS_DENIED, SerialFailure::Disconnected},
                      WindowsErrorCase{"WriteDenied", "WriteFile", ERROR_ACCESS_DENIED, SerialFailure::Disconnected},
                      WindowsErrorCase{"StatusDenied", "ClearCommError", ERROR_ACCESS_DENIED,
                                       SerialFailure::Disconnected},
                      WindowsErrorCase{"StateDenied", "GetCommState", ERROR_ACCESS_DENIED,
                                       SerialFailure::Disconnected},
                      WindowsErrorCase{"ReadRemoved", "ReadFile", ERROR_DEVICE_REMOVED, SerialFailure::Disconnected},
                      WindowsErrorCase{"ReadGeneral", "ReadFile", ERROR_GEN_FAILURE, SerialFailure::Disconnected}),
    [](const auto& info) { return std::string(info.param.Name); });

// The hints speak of this system: COM names, no Linux groups, services or
// device paths.
TEST(WindowsSerialPort, HintsSpeakOfWindowsOnly) {
  for (const SerialFailure kind :
       {SerialFailure::InvalidName, SerialFailure::NoSuchDevice, SerialFailure::AccessDenied, SerialFailure::Busy,
        SerialFailure::NotATerminal, SerialFailure::UnsupportedSetting, SerialFailure::Disconnected}) {
    const std::string hint = SerialHint(kind);
    EXPECT_FALSE(hint.empty()) << static_cast<int>(kind);
    for (const char* linuxWord : {"ModemManager", "/dev/", "dialout", "sudo", "usermod"}) {
      EXPECT_EQ(hint.find(linuxWord), std::string::npos) << hint;
    }
  }
  EXPECT_NE(SerialHint(SerialFailure::Busy).find("another program holds the port"), std::string::npos);
  EXPECT_NE(SerialHint(SerialFailure::Disconnected).find("went away"), std::string::npos);
}

TEST(WindowsSerialPort, DevicePathsAreNoPortNamesOnWindows) {
  TCOMSocket port;
  EXPECT_FALSE(port.SetPortName("/dev/ttyS0"));
  EXPECT_EQ(port.LastError().Kind, SerialFailure::InvalidName);
  EXPECT_TRUE(port.SetPortName("COM12"));
  EXPECT_EQ(port.PortName(), "COM12");
}

}  // namespace
}  // namespace vireo
