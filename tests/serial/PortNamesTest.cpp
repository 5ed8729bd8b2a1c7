// Port names: which names the port accepts, and which device each one opens.

#include <gtest/gtest.h>

#include <string>

#include "serial/PortNames.h"
#include "serial/Tcomsocket.h"
#include "tests/support/PtyPair.h"

namespace vireo {
namespace {

// Follows a port name to the device it opens, mostly through tables of cases. SetPortName judges
// the form of the name and settles the number and name the socket keeps; a missing device shows up
// only in Open. Between the two lies the mapping from numbers to device paths, tried here directly
// through free functions, where a pin set for a number comes before the fixed ranges. Pins outlive
// the test that sets them, so the fixture for those tests clears them afterwards.
struct NameCase {
  const char* Label;
  const char* Name;
  bool Accepted;
  std::int32_t PortNumber;  // after the call; the socket starts at COM7
  const char* OpensName;    // what Open then asks for
};

class SetPortNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(SetPortNameTest, AcceptsOrRefusesTheName) {
  const NameCase& c = GetParam();
  TCOMSocket socket;
  // A start other than 0 tells two kinds of refusal apart: "com3" leaves the 7 in place, while
  // "COMx" is refused too but resets the number to 0.
  ASSERT_TRUE(socket.SetPortName("COM7"));
  EXPECT_EQ(socket.SetPortName(c.Name), c.Accepted);
  EXPECT_EQ(socket.PortNumber, c.PortNumber);
  // The name reads back in its plain form, not as typed: "COM$1F" becomes "COM31" and "COM003"
  // becomes "COM3". A device path reads back unchanged, with number 0.
  EXPECT_EQ(socket.PortName(), c.OpensName);
  EXPECT_FALSE(socket.IsOpen());
}

INSTANTIATE_TEST_SUITE_P(
    Names, SetPortNameTest,
    ::testing::Values(NameCase{"Plain", "COM3", true, 3, "COM3"},
                      // The prefix is compared byte for byte, so the number stays.
                      NameCase{"LowerCase", "com3", false, 7, "COM7"},
                      NameCase{"LeadingBlank", " COM3", false, 7, "COM7"},
                      NameCase{"TooShort", "CO", false, 7, "COM7"},
                      NameCase{"Empty", "", false, 7, "COM7"},
                      NameCase{"RelativePath", "dev/ttyUSB0", false, 7, "COM7"},
                      // The prefix matches, the rest does not convert or gives 0.
                      NameCase{"Zero", "COM0", false, 0, "COM0"}, NameCase{"PrefixOnly", "COM", false, 0, "COM0"},
                      NameCase{"Letter", "COMx", false, 0, "COM0"},
                      NameCase{"TrailingBlank", "COM3 ", false, 0, "COM0"},
                      NameCase{"TrailingColon", "COM3:", false, 0, "COM0"},
                      NameCase{"Overflow", "COM4294967296", false, 0, "COM0"},
                      // Leading blanks and a sign pass the conversion.
                      NameCase{"BlankAfterPrefix", "COM 3", true, 3, "COM3"},
                      NameCase{"PlusSign", "COM+3", true, 3, "COM3"},
                      NameCase{"MinusSign", "COM-3", true, -3, "COM-3"},
                      NameCase{"Hexadecimal", "COM$1F", true, 31, "COM31"},
                      NameCase{"LeadingZero", "COM003", true, 3, "COM3"},
                      // Device paths are opened as they stand.
                      NameCase{"UsbPath", "/dev/ttyUSB0", true, 0, "/dev/ttyUSB0"},
                      NameCase{"PtyPath", "/dev/pts/4", true, 0, "/dev/pts/4"}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.Label); });

TEST(SetPortNameOnOpenPort, IsRefusedEvenWithTheSameName) {
  test::PtyPair pty;
  TCOMSocket socket;
  ASSERT_TRUE(socket.SetPortName(pty.Path()));
  ASSERT_TRUE(socket.Open());
  // An open port refuses even its own name, so a caller must not take false to mean that the name
  // is malformed.
  EXPECT_FALSE(socket.SetPortName(pty.Path()));
  EXPECT_FALSE(socket.SetPortName("COM3"));
  EXPECT_EQ(socket.PortName(), pty.Path());
  // The number is 0 because the port was named by a path; had the refused "COM3" left a trace, it
  // would be 3.
  EXPECT_EQ(socket.PortNumber, 0);
  EXPECT_TRUE(socket.IsOpen());
}

struct MapCase {
  std::int32_t PortNumber;
  const char* DevicePath;  // "" when no device has that number
};

class FixedMapTest : public ::testing::TestWithParam<MapCase> {};

TEST_P(FixedMapTest, MapsBothWays) {
  const MapCase& c = GetParam();
  // The cases sit at the edges of the ranges, where an offset error would show: 99 gives ttyS98
  // (99 - 1), 100 starts the next range at ttyUSB0 (100 - 100), and 305 gives ttyAMA5 (305 - 300).
  EXPECT_EQ(FixedDevicePath(c.PortNumber), c.DevicePath);
  // 0 and -3 both map to "", so an empty path has no single number to lead back to.
  if (*c.DevicePath != '\0') {
    EXPECT_EQ(FixedPortNumber(c.DevicePath), c.PortNumber);
  }
}

INSTANTIATE_TEST_SUITE_P(Ranges, FixedMapTest,
                         ::testing::Values(MapCase{1, "/dev/ttyS0"}, MapCase{3, "/dev/ttyS2"},
                                           MapCase{99, "/dev/ttyS98"}, MapCase{100, "/dev/ttyUSB0"},
                                           MapCase{199, "/dev/ttyUSB99"}, MapCase{200, "/dev/ttyACM0"},
                                           MapCase{299, "/dev/ttyACM99"}, MapCase{300, "/dev/ttyAMA0"},
                                           MapCase{305, "/dev/ttyAMA5"}, MapCase{0, ""}, MapCase{-3, ""}));

TEST(FixedPortNumber, GivesNoNumberToDevicesOutsideTheRanges) {
  // A number for these would break the two-way mapping. By the offset of its range, ttyS99 would
  // be 100, which belongs to ttyUSB0, and ttyUSB100 would be 200, which belongs to ttyACM0.
  // Likewise ttyS01 would share the number 2 with ttyS1. The last path has more digits than a
  // 32-bit number can hold.
  for (const char* path : {"/dev/ttyS99", "/dev/ttyUSB100", "/dev/ttyACM100", "/dev/ttyS01", "/dev/ttyS",
                           "/dev/ttyS+1", "/dev/ttyUSBx", "/dev/pts/3", "/dev/ttymxc0", "ttyS0",
                           "/dev/ttyAMA99999999999"}) {
    EXPECT_EQ(FixedPortNumber(path), 0) << path;
  }
}

class PortPinsTest : public ::testing::Test {
 protected:
  // Runs even when an assertion ended the test early, so a pin for port 3 or 9 can't change the
  // device that a later test in this process gets.
  void TearDown() override { SetPortPins({}); }
};

TEST_F(PortPinsTest, ParsesOnlyPortNamesAndAbsolutePaths) {
  PortPin pin;
  ASSERT_TRUE(ParsePortPin("COM9", "/dev/serial/by-id/usb-FTDI_A1", pin));
  EXPECT_EQ(pin.PortNumber, 9);
  EXPECT_EQ(pin.DevicePath, "/dev/serial/by-id/usb-FTDI_A1");
  // The name must have the exact "COM" prefix and a usable number, as for SetPortName, but a path
  // is no substitute here; the device side must begin with a slash.
  EXPECT_FALSE(ParsePortPin("com9", "/dev/ttyUSB0", pin));
  EXPECT_FALSE(ParsePortPin("COM0", "/dev/ttyUSB0", pin));
  EXPECT_FALSE(ParsePortPin("COMx", "/dev/ttyUSB0", pin));
  EXPECT_FALSE(ParsePortPin("COM9", "ttyUSB0", pin));
  EXPECT_FALSE(ParsePortPin("COM9", "", pin));
}

TEST_F(PortPinsTest, APinWinsOverTheFixedRuleAndTheLastPinOfANumberCounts) {
  // Number 9 is pinned twice on purpose: the later entry replaces the earlier, so three entries
  // leave two pins.
  SetPortPins({{9, "/dev/first"}, {3, "/dev/serial/by-id/usb-FTDI_A1"}, {9, "/dev/second"}});
  EXPECT_EQ(DevicePathForPort(3), "/dev/serial/by-id/usb-FTDI_A1");
  EXPECT_EQ(DevicePathForPort(9), "/dev/second");
  // Port 4 has no pin and falls back to the fixed rule, 4 - 1 = 3.
  EXPECT_EQ(DevicePathForPort(4), "/dev/ttyS3");
  EXPECT_EQ(GetPortPins().size(), 2u);
  EXPECT_EQ(DevicePathForPortName("COM3"), "/dev/serial/by-id/usb-FTDI_A1");
  EXPECT_EQ(DevicePathForPortName("/dev/pts/4"), "/dev/pts/4");
  // A refused name gives an empty path, the same answer as a number without a device.
  EXPECT_EQ(DevicePathForPortName("COM0"), "");
}

TEST_F(PortPinsTest, APinnedNameOpensThePinnedDevice) {
  test::PtyPair pty;
  // Unpinned, COM9 would mean /dev/ttyS8. The bytes arriving at the other end of the pty prove
  // that the pin decided which device was opened.
  SetPortPins({{9, pty.Path()}});
  TCOMSocket socket;
  ASSERT_TRUE(socket.Connect("COM9", 115200)) << socket.LastError().Describe();
  const std::uint8_t hello[] = {0x55, 0xAA};
  EXPECT_EQ(socket.Write(hello, 2), 2u);
  EXPECT_EQ(pty.Receive(2), (std::vector<std::uint8_t>{0x55, 0xAA}));
}

struct OpenNameCase {
  const char* Label;
  const char* Name;
  const char* Device;  // the device the failed open names
  SerialFailure Kind;
};

class OpenMissingDeviceTest : public ::testing::TestWithParam<OpenNameCase> {};

// The numbers are far beyond what a machine has, so each open fails and its
// reason shows the device the name mapped to.
TEST_P(OpenMissingDeviceTest, NamesTheMappedDevice) {
  const OpenNameCase& c = GetParam();
  TCOMSocket socket;
  // Naming succeeds although the device is missing, and even for COM-3, which maps to no path; the
  // failure belongs to Open.
  ASSERT_TRUE(socket.SetPortName(c.Name));
  EXPECT_FALSE(socket.Open());
  EXPECT_FALSE(socket.IsOpen());
  EXPECT_EQ(socket.LastError().Kind, c.Kind);
  // The expected device follows from the range offsets, for example COM177 to ttyUSB77 (177 - 100)
  // and COM98 to ttyS97 (98 - 1).
  EXPECT_EQ(socket.LastError().Device, c.Device);
  EXPECT_NE(socket.LastError().Describe().find(c.Device), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Names, OpenMissingDeviceTest,
    ::testing::Values(OpenNameCase{"Uart", "COM98", "/dev/ttyS97", SerialFailure::NoSuchDevice},
                      OpenNameCase{"UsbAdapter", "COM177", "/dev/ttyUSB77", SerialFailure::NoSuchDevice},
                      OpenNameCase{"Acm", "COM288", "/dev/ttyACM88", SerialFailure::NoSuchDevice},
                      OpenNameCase{"Path", "/dev/does-not-exist", "/dev/does-not-exist", SerialFailure::NoSuchDevice},
                      // No device has a negative number: the name itself is reported.
                      OpenNameCase{"Negative", "COM-3", "COM-3", SerialFailure::NoSuchDevice}),
    [](const ::testing::TestParamInfo<OpenNameCase>& info) { return std::string(info.param.Label); });

}  // namespace
}  // namespace vireo
