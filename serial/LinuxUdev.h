#pragma once

#include <mutex>

namespace vireo {

// Linux only. libudev sets up process-wide state on first use (its hash
// seed) without a lock, so two threads that each make their own context at
// once race on it: one thread at a time talks to libudev, holding this.
std::mutex& UdevLock();

}  // namespace vireo
