// Port discovery: which tty devices are listed, under which names, in which
// order; the order of port names.

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "serial/AdapterIdentity.h"
#include "serial/PortDiscovery.h"

namespace vireo {
namespace {

using Names = std::vector<std::string>;

// A device tree given as a table; paths resolve through `Links` only.
class TableSource final : public TtyDeviceSource {
 public:
  // Visited in table order, so a test sets the enumeration order by the order it lists the devices
  // in.
  std::vector<TtyDevice> Devices;
  std::map<std::string, std::string> Links;
  // Counts the devices visited before the throw. The default is never reached, and a value takes
  // effect only when it is below Devices.size(), because the check sits inside the loop over the
  // devices.
  std::size_t ThrowAfter = SIZE_MAX;  // fail part-way, as a broken sysfs entry would

  void Enumerate(const std::function<void(const TtyDevice&)>& visit) override {
    std::size_t n = 0;
    for (const TtyDevice& device : Devices) {
      // The index is compared before it is raised: with ThrowAfter = 2, devices 0 and 1 are
      // visited and the exception comes in place of the third.
      if (n++ == ThrowAfter) throw std::runtime_error("unreadable device");
      visit(device);
    }
  }
  // Links win over the devices' own paths and are followed for one step only. A link's target is
  // returned without looking it up in Devices, so a test can have a path resolve to a node that
  // Enumerate never reports. An unknown path gives an empty string.
  std::string ResolveDevice(const std::string& path) override {
    const auto link = Links.find(path);
    if (link != Links.end()) return link->second;
    for (const TtyDevice& device : Devices) {
      if (device.DevicePath == path) return path;
    }
    return {};
  }
};

TtyDevice Uart(const std::string& sysName, int type = 4) {
  TtyDevice d;
  d.SysName = sysName;
  d.DevicePath = "/dev/" + sysName;
  d.HasHardware = true;
  d.UartType = type;
  d.Bus = "pnp";
  // Only the last character of the name goes in, so "ttyS9" gets "00:09". The name must not be
  // empty.
  d.BusId = "00:0" + sysName.substr(sysName.size() - 1);
  d.Driver = "serial";
  return d;
}

// Each adapter made here has the same serial number and USB ids; two of them differ only in name
// and path.
TtyDevice UsbAdapter(const std::string& sysName) {
  TtyDevice d;
  d.SysName = sysName;
  d.DevicePath = "/dev/" + sysName;
  d.HasHardware = true;
  d.Bus = "usb";
  d.BusId = "1-1.2:1.0";
  d.Driver = "ftdi_sio";
  d.Product = "FT232R USB UART";
  d.Manufacturer = "FTDI";
  d.SerialNumber = "A10K1234";
  d.VendorId = "0403";
  d.ProductId = "6001";
  return d;
}

// Leaves HasHardware and the bus fields at their defaults, unlike the two helpers above.
TtyDevice Virtual(const std::string& sysName) {
  TtyDevice d;
  d.SysName = sysName;
  d.DevicePath = "/dev/" + sysName;
  return d;
}

Names ListedNames(TableSource& source, const std::vector<PortPin>& pins = {}) {
  // Starts filled, so a ListPorts that appended to the list instead of replacing it would fail
  // every comparison.
  Names names{"left over from the last call"};
  ListPorts(names, source, pins);
  return names;
}

// COM10 has to come after COM2, which a plain text sort would get wrong. The same three devices in
// two orders must give one result.
TEST(ListPorts, OrdersPortsByNumberWhateverTheEnumerationOrder) {
  TableSource source;
  source.Devices = {Uart("ttyS9"), Uart("ttyS1"), Uart("ttyS0")};
  EXPECT_EQ(ListedNames(source), (Names{"COM1", "COM2", "COM10"}));
  source.Devices = {Uart("ttyS0"), Uart("ttyS9"), Uart("ttyS1")};
  EXPECT_EQ(ListedNames(source), (Names{"COM1", "COM2", "COM10"}));
}

TEST(ListPorts, ListsHardwareTtysOnly) {
  TableSource source;
  source.Devices = {Virtual("tty0"), Virtual("ptmx"), Virtual("console"),
                    Uart("ttyS0"),
                    Uart("ttyS1", 0),  // 8250 placeholder: no UART at its address
                    UsbAdapter("ttyUSB0"), UsbAdapter("ttyACM2"), Uart("ttyAMA0", 32)};
  // ttyS0 gives COM1, ttyUSB0 COM100, ttyACM2 COM202 and ttyAMA0 COM300. COM2 is absent because
  // ttyS1 has UART type 0.
  EXPECT_EQ(ListedNames(source), (Names{"COM1", "COM100", "COM202", "COM300"}));
}

TEST(ListPorts, NoDevicesGiveAnEmptyList) {
  TableSource source;
  EXPECT_EQ(ListedNames(source), Names{});
}

TEST(ListPorts, AFailingEnumerationKeepsThePortsFoundBeforeIt) {
  TableSource source;
  source.Devices = {Uart("ttyS9"), Uart("ttyS2"), Uart("ttyS0")};
  source.ThrowAfter = 2;
  // ttyS9 and ttyS2 were visited before the throw, ttyS0 was not. The exception must not leave
  // ListPorts, and the partial list must still be sorted.
  EXPECT_EQ(ListedNames(source), (Names{"COM3", "COM10"}));
}

// ttyUSB0 is COM100 and ttyACM0 is COM200, so ttyUSB100 would run into the ttyACM numbers and
// keeps its path instead. A path counts as number 0 in the port order, which puts both paths
// before COM4.
TEST(ListPorts, DevicesWithoutAFixedNameAreListedByPathFirst) {
  TableSource source;
  TtyDevice imx = Uart("ttymxc0", 1);
  source.Devices = {Uart("ttyS3"), imx, UsbAdapter("ttyUSB100")};
  EXPECT_EQ(ListedNames(source), (Names{"/dev/ttyUSB100", "/dev/ttymxc0", "COM4"}));
}

TEST(ListPorts, APinNamesItsDeviceInsteadOfTheFixedName) {
  TableSource source;
  source.Devices = {Uart("ttyS0"), UsbAdapter("ttyUSB0")};
  source.Links["/dev/serial/by-id/usb-FTDI_A10K1234"] = "/dev/ttyUSB0";
  const std::vector<PortPin> pins{{9, "/dev/serial/by-id/usb-FTDI_A10K1234"}};
  EXPECT_EQ(ListedNames(source, pins), (Names{"COM1", "COM9"}));

  const std::vector<SerialPortInfo> details = ListPortDetails(source, pins);
  ASSERT_EQ(details.size(), 2u);
  EXPECT_EQ(details[1].Name, "COM9");
  // The pin's own path is kept as the device path; the node it resolves to shows up only in the
  // description.
  EXPECT_EQ(details[1].DevicePath, "/dev/serial/by-id/usb-FTDI_A10K1234");
  EXPECT_TRUE(details[1].Pinned);
  EXPECT_NE(details[1].Description.find("FT232R USB UART"), std::string::npos);
  EXPECT_NE(details[1].Description.find("/dev/ttyUSB0"), std::string::npos);
}

// A pin takes its number from the fixed rule: COM1 then opens the pinned
// device, and the UART behind ttyS0 is left with its path as its name.
TEST(ListPorts, APinShadowingAFixedNameLeavesThatDeviceItsPath) {
  TableSource source;
  source.Devices = {Uart("ttyS0"), UsbAdapter("ttyUSB0")};
  const std::vector<PortPin> pins{{1, "/dev/ttyUSB0"}};
  EXPECT_EQ(ListedNames(source, pins), (Names{"/dev/ttyS0", "COM1"}));
}

TEST(ListPorts, APinToAMissingDeviceIsLeftOut) {
  TableSource source;
  source.Devices = {Uart("ttyS0")};
  // Neither pin resolves, so neither is listed. The pin on 1 still takes that number from ttyS0,
  // which therefore appears under its path.
  const std::vector<PortPin> pins{{9, "/dev/serial/by-id/unplugged"}, {1, "/dev/serial/by-id/unplugged"}};
  EXPECT_EQ(ListedNames(source, pins), (Names{"/dev/ttyS0"}));
}

TEST(ListPorts, APinToADeviceThatIsNoDetectedPortIsStillListed) {
  TableSource source;
  // The link to itself makes the path resolve although Devices is empty. With no device record to
  // describe it, the port gets the fallback text.
  source.Links["/dev/pts/4"] = "/dev/pts/4";
  const std::vector<SerialPortInfo> details = ListPortDetails(source, {{5, "/dev/pts/4"}});
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details[0].Name, "COM5");
  EXPECT_EQ(details[0].Description, "pinned device");
}

TEST(ListPortDetails, DescribesUsbAdaptersAndUarts) {
  TableSource source;
  TtyDevice bare = UsbAdapter("ttyACM0");
  // The bus stays "usb", which is all that is left for the description to go by.
  bare.Product = bare.Manufacturer = bare.SerialNumber = bare.VendorId = bare.ProductId = "";
  source.Devices = {UsbAdapter("ttyUSB0"), Uart("ttyS0"), bare};
  const std::vector<SerialPortInfo> details = ListPortDetails(source, {});
  ASSERT_EQ(details.size(), 3u);
  EXPECT_EQ(details[0].Name, "COM1");
  EXPECT_EQ(details[0].DevicePath, "/dev/ttyS0");
  EXPECT_EQ(details[0].Description, "16550A UART, pnp 00:00 (serial)");
  EXPECT_EQ(details[1].Name, "COM100");
  EXPECT_EQ(details[1].Description, "FT232R USB UART, FTDI, serial A10K1234, 0403:6001");
  EXPECT_EQ(details[2].Name, "COM200");
  EXPECT_EQ(details[2].Description, "USB serial port");
}

// The system's own listing needs no hardware to run; whatever it finds is a
// device node with a name that opens it.
TEST(ListPortDetails, TheSystemListingNamesEveryPortItFinds) {
  for (const SerialPortInfo& port : ListPortDetails()) {
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(port.DevicePath.rfind("/dev/", 0), 0u) << port.DevicePath;
    EXPECT_EQ(DevicePathForPortName(port.Name), port.DevicePath) << port.Name;
  }
  Names names;
  ListPorts(names);
  EXPECT_EQ(names.size(), ListPortDetails().size());
}

struct OrderCase {
  const char* A;
  const char* B;
  int Sign;
};

class ComparePortNumbersTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(ComparePortNumbersTest, ComparesTheNumbersAfterThePrefix) {
  const OrderCase& c = GetParam();
  const int order = ComparePortNumbers(c.A, c.B);
  // Reduces the result to -1, 0 or 1, since the table fixes the sign and not the size of the
  // difference.
  EXPECT_EQ((order > 0) - (order < 0), c.Sign) << c.A << " vs " << c.B;
  const Names list{c.A, c.B};
  // The overload taking two indexes into a list must return the very same value, not just the same
  // sign.
  EXPECT_EQ(ComparePortNumbers(list, 0, 1), order);
}

// Read in full, the two 17-digit names would be 1 and 12 and compare as 0 and 1; cut short, both
// come out below the other name.
INSTANTIATE_TEST_SUITE_P(
    Names, ComparePortNumbersTest,
    ::testing::Values(OrderCase{"COM1", "COM2", -1}, OrderCase{"COM10", "COM2", 1}, OrderCase{"COM3", "COM3", 0},
                      OrderCase{"COM03", "COM3", 0},
                      // The prefix plays no part.
                      OrderCase{"XYZ5", "COM4", 1},
                      // Not a number from the fourth character on: number 0.
                      OrderCase{"CNCA0", "COM3", -1}, OrderCase{"COM", "COM0", 0}, OrderCase{"CO", "COM1", -1},
                      OrderCase{"", "COM", 0}, OrderCase{"/dev/ttyS0", "COM1", -1},
                      // Only 16 characters count: the 17th makes no overflow.
                      OrderCase{"COM00000000000000001", "COM1", -1},
                      OrderCase{"COM00000000000000012", "COM2", -1}, OrderCase{"COM-1", "COM0", -1}));

// The board log's adapter identity: the USB adapter behind a path, through
// its links; nothing for a UART, a missing device or a failing enumeration.
TEST(AdapterIdentityTest, UsbAdapterBehindAPathAndItsLinks) {
  TableSource source;
  source.Devices = {Uart("ttyS0"), UsbAdapter("ttyUSB0")};
  source.Links["/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0"] = "/dev/ttyUSB0";
  for (const std::string path : {"/dev/ttyUSB0", "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0"}) {
    const AdapterIdentity id = IdentifyAdapter(source, path);
    EXPECT_EQ(id.VendorId, "0403") << path;
    EXPECT_EQ(id.ProductId, "6001") << path;
    EXPECT_EQ(id.SerialNumber, "A10K1234") << path;
  }
  for (const std::string path : {"/dev/ttyS0", "/dev/ttyUSB7", ""}) {
    const AdapterIdentity id = IdentifyAdapter(source, path);
    EXPECT_TRUE(id.VendorId.empty() && id.ProductId.empty() && id.SerialNumber.empty()) << path;
  }
  // ttyS0 is visited, then the exception replaces the adapter's visit. The same path gave its ids
  // above, so the empty result here comes from the failure, which must not reach the caller.
  source.ThrowAfter = 1;  // fails before it reaches the adapter
  EXPECT_TRUE(IdentifyAdapter(source, "/dev/ttyUSB0").VendorId.empty());
}

}  // namespace
}  // namespace vireo
