// The run lock of a COM port on Windows: a named mutex per port, one for
// every spelling of the port's name, and the holder's process id told in a
// refusal.

#include "serial/PortLock.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

namespace vireo {
namespace {

TEST(WindowsPortLock, OneRunAtATimeForEverySpellingOfThePort) {
  EXPECT_EQ(PortLockName("COM217"), "Global\\vireo-boot-port-COM217");
  for (const std::string name : {"COM0217", "COM 217", "COM+217"}) {
    EXPECT_EQ(PortDeviceKey(name), "COM217") << name;
  }

  PortLock first;
  ASSERT_TRUE(first.Take("COM217")) << first.Why();
  EXPECT_TRUE(first.Held());
  PortLock second;
  EXPECT_FALSE(second.Take("COM0217"));
  EXPECT_EQ(second.Why(), "held by another Vireo Boot Loader run: PID " + std::to_string(::GetCurrentProcessId()) +
                              " (Global\\vireo-boot-port-COM217)");
  // Another port has a lock of its own.
  PortLock other;
  EXPECT_TRUE(other.Take("COM218")) << other.Why();

  first.Release();
  EXPECT_TRUE(second.Take("COM217")) << second.Why();
  // The next holder writes its record as the first did.
  PortLock third;
  EXPECT_FALSE(third.Take("COM217"));
  EXPECT_EQ(third.Why(), "held by another Vireo Boot Loader run: PID " + std::to_string(::GetCurrentProcessId()) +
                             " (Global\\vireo-boot-port-COM217)");
}

// A name that is no port has nothing to lock: its connection fails and says why.
TEST(WindowsPortLock, NameThatIsNoPortTakesNothing) {
  for (const std::string name : {"com3", "COM0", "LPT1", ""}) {
    PortLock lock;
    EXPECT_TRUE(lock.Take(name)) << name;
    EXPECT_FALSE(lock.Held()) << name;
    EXPECT_EQ(PortLockName(name), "") << name;
  }
}

}  // namespace
}  // namespace vireo
