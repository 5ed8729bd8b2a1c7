#pragma once

// Linux only: what the files that talk to libudev share.

#include <libudev.h>

#include <memory>
#include <mutex>
#include <string>

namespace vireo {

// libudev sets up process-wide state on first use (its hash seed) without a
// lock, so two threads that each make their own context at once race on it:
// one thread at a time talks to libudev, holding this.
std::mutex& UdevLock();

// Releases a libudev object when its owner goes.
struct UdevDeleter {
  void operator()(udev* u) const { udev_unref(u); }
  void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
  void operator()(udev_device* d) const { udev_device_unref(d); }
};
template <typename T>
using UdevPtr = std::unique_ptr<T, UdevDeleter>;

// libudev's text, or "" where it has none (a null pointer).
inline std::string UdevText(const char* value) { return value != nullptr ? std::string(value) : std::string(); }

}  // namespace vireo
