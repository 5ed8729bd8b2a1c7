// The facts behind a failed port on Linux: the processes that hold the device
// (through /proc/PID/fd), its udev properties and USB adapter, the USB devices
// present, and who may open its node.

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "serial/LinuxUdev.h"
#include "serial/PortDiagnosis.h"
#include "serial/PortNames.h"

namespace vireo {

namespace {

// Closes the folder on every way out, including an exception while a list grows.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using OpenDir = std::unique_ptr<DIR, DirCloser>;

// Digits only: in /proc this picks the process folders, in an fd folder it drops "." and "..".
bool IsNumber(const char* name) {
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9') return false;
  }
  return true;
}

// Empty when the file is missing or cannot be read; callers take that as "no such fact".
std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The character devices process `pid` has open. A link that does not lead to
// a path (a socket, a pipe, an anonymous inode) is skipped before its stat;
// the device is compared by number, so a node reached through any name or
// link (/dev/serial/by-id/...) counts.
bool HeldDevices(const std::string& pid, std::vector<std::uint64_t>& devices) {
  const std::string folder = "/proc/" + pid + "/fd";
  OpenDir dir(::opendir(folder.c_str()));
  // False means that the files may not be seen, so the process could still hold the port. Any
  // other failure, such as a process that has just ended, counts as holding nothing.
  if (!dir) return errno != EACCES && errno != EPERM;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (!IsNumber(entry->d_name)) continue;
    const std::string link = folder + "/" + entry->d_name;
    char target[512];
    const ssize_t size = ::readlink(link.c_str(), target, sizeof target - 1);
    // readlink writes no terminator, and a long target is cut at 511 bytes; neither matters, as
    // only the first character is looked at.
    if (size <= 0 || target[0] != '/') continue;
    struct stat node {};
    // stat follows the link to the open file itself, so st_rdev is the number of the device in
    // use.
    if (::stat(link.c_str(), &node) != 0 || !S_ISCHR(node.st_mode)) continue;
    const auto number = static_cast<std::uint64_t>(node.st_rdev);
    // A terminal open as descriptors 0, 1 and 2 is listed once.
    if (std::find(devices.begin(), devices.end(), number) == devices.end()) devices.push_back(number);
  }
  return true;
}

// Falls back to the number as text when the user has no entry or the lookup fails. The name points
// into `buffer`, so it is copied out by the return.
std::string UserName(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::to_string(uid);
  }
  return found->pw_name;
}

NodeAccess AccessOf(const struct stat& node, const std::string& user) {
  NodeAccess access;
  access.Known = true;
  // Keeps the nine permission bits: a character device's 020660 becomes 0660.
  access.Mode = node.st_mode & 0777u;
  access.Owner = UserName(node.st_uid);
  // The number stands in until the lookup below finds a name.
  access.Group = std::to_string(node.st_gid);

  std::vector<char> buffer(65536);
  group entry{};
  group* found = nullptr;
  if (::getgrgid_r(node.st_gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    access.Group = found->gr_name;
    for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member) {
      if (user == *member) access.UserListedInGroup = true;
    }
  }
  // The member list usually leaves out users who have the group as their primary one, so the
  // user's own entry is checked too.
  std::vector<char> pwBuffer(16384);
  passwd pw{};
  passwd* me = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, pwBuffer.data(), pwBuffer.size(), &me) == 0 && me != nullptr &&
      me->pw_gid == node.st_gid) {
    access.UserListedInGroup = true;
  }

  // What this process holds now, apart from what the user database says. After a user is added to
  // a group, UserListedInGroup is true but CallerHasGroup stays false until a new login.
  access.CallerHasGroup = ::getegid() == node.st_gid;
  // A size of 0 asks only for the count. The list need not contain the effective group, hence the
  // separate test above.
  const int count = ::getgroups(0, nullptr);
  if (count > 0) {
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int got = ::getgroups(count, groups.data());
    // A failed call gives -1, and the loop does not run.
    for (int i = 0; i < got; ++i) {
      if (groups[static_cast<std::size_t>(i)] == node.st_gid) access.CallerHasGroup = true;
    }
  }
  return access;
}

void ReadUdev(PortFacts& facts, dev_t number) {
  // Taken first and so released last, after the device and the context are unreferenced.
  const std::lock_guard lock(UdevLock());
  UdevPtr<udev> context(udev_new());
  if (!context) return;
  UdevPtr<udev_device> device(udev_device_new_from_devnum(context.get(), 'c', number));
  if (!device) return;
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_device_get_properties_list_entry(device.get())) {
    facts.UdevProperties[UdevText(udev_list_entry_get_name(entry))] = UdevText(udev_list_entry_get_value(entry));
  }
  // A parent belongs to its child and is not unreferenced.
  udev_device* usb = udev_device_get_parent_with_subsystem_devtype(device.get(), "usb", "usb_device");
  // Null for a port with no USB device above it; UsbId then stays as it was.
  if (usb != nullptr) {
    const std::string vendor = UdevText(udev_device_get_sysattr_value(usb, "idVendor"));
    const std::string product = UdevText(udev_device_get_sysattr_value(usb, "idProduct"));
    // Both halves or nothing: "0403" and "6001" give "0403:6001".
    if (!vendor.empty() && !product.empty()) facts.UsbId = vendor + ":" + product;
  }
}

std::vector<std::string> PresentUsbIds() {
  std::vector<std::string> ids;
  const std::string folder = "/sys/bus/usb/devices";
  OpenDir dir(::opendir(folder.c_str()));
  if (!dir) return ids;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;
    const std::string vendor = FirstLine(folder + "/" + entry->d_name + "/idVendor");
    const std::string product = FirstLine(folder + "/" + entry->d_name + "/idProduct");
    // Interface entries such as 1-1:1.0 have no idVendor file and drop out here. Two equal
    // adapters give the same ID twice.
    if (!vendor.empty() && !product.empty()) ids.push_back(vendor + ":" + product);
  }
  return ids;
}

}  // namespace

std::vector<ProcessInfo> ListProcesses() {
  std::vector<ProcessInfo> processes;
  const std::string self = std::to_string(::getpid());
  OpenDir proc(::opendir("/proc"));
  if (!proc) return processes;
  while (const dirent* entry = ::readdir(proc.get())) {
    // This process is left out, so that its own open port is not reported as another holder.
    if (!IsNumber(entry->d_name) || self == entry->d_name) continue;
    ProcessInfo process;
    process.Pid = std::atoi(entry->d_name);
    process.Name = FirstLine(std::string("/proc/") + entry->d_name + "/comm");
    // A process that ended meanwhile has no name left: it holds nothing.
    if (process.Name.empty()) continue;
    process.FilesReadable = HeldDevices(entry->d_name, process.Devices);
    processes.push_back(std::move(process));
  }
  return processes;
}

// The cheap variant: it maps the name to a path but touches neither the device, udev nor /proc.
PortFacts NamedPortFacts(const std::string& portName) {
  PortFacts facts;
  facts.System = PortSystem::Linux;
  facts.Port = portName;
  try {
    facts.Device = DevicePathForPortName(portName);
  } catch (...) {
    // Out of memory: the port is named as given.
  }
  return facts;
}

PortFacts GatherPortFacts(const std::string& portName) {
  PortFacts facts;
  facts.System = PortSystem::Linux;
  facts.Port = portName;
  try {
    facts.Device = DevicePathForPortName(portName);
    facts.UserName = UserName(::geteuid());
    struct stat node {};
    // A missing node, or one that is not a character device, leaves DeviceNumber, Access and the
    // udev facts at their defaults.
    if (!facts.Device.empty() && ::stat(facts.Device.c_str(), &node) == 0 && S_ISCHR(node.st_mode)) {
      facts.DeviceNumber = static_cast<std::uint64_t>(node.st_rdev);
      facts.Access = AccessOf(node, facts.UserName);
      ReadUdev(facts, node.st_rdev);
    }
    // Gathered even without a node, so that an absent port still comes with the USB devices that
    // are present.
    facts.PresentUsbIds = PresentUsbIds();
    facts.Processes = ListProcesses();
  } catch (...) {
    // Out of memory part-way: the facts found so far still help.
  }
  return facts;
}

}  // namespace vireo
