#include "base/FileReads.h"

#include <atomic>

namespace vireo {

namespace {

std::atomic<bool (*)()> stopHook{nullptr};

}  // namespace

void SetFileReadStop(bool (*stop)()) { stopHook.store(stop); }

bool FileReadStopped() {
  bool (*stop)() = stopHook.load();
  return stop != nullptr && stop();
}

}  // namespace vireo
