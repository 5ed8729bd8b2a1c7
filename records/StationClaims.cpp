#include "records/StationClaims.h"

#include <atomic>
#include <barrier>
#include <cstddef>
#include <exception>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/BoardLog.h"

namespace vireo::records {

namespace {

// Thrown by the first look's pause: the port is held by another run.
struct HeldByAnother {};

}  // namespace

std::unique_ptr<StationClaims> StationClaims::Claim(const DatabaseAddress& address,
                                                    const std::vector<serials::SerialHolder>& holders,
                                                    std::string& refused, const std::function<void()>& pause) {
  // The claims are beaten from the first on, on a connection of their own:
  // while this run watches a dead run's claim of one port, the ports it has
  // claimed already beat, so that a second live run of the identity (a
  // cloned PC started at the same moment) sees them alive rather than taking
  // them over. Leaving (a refusal, an error) removes what was claimed.
  std::unique_ptr<RecordDatabase> database = RecordDatabase::Connect(address);
  std::unique_ptr<StationClaims> claims(new StationClaims(RecordDatabase::Connect(address), NewRecordId()));
  // The ports no other run holds are claimed at once; those another run
  // holds are watched after.
  std::vector<const serials::SerialHolder*> held;
  for (const serials::SerialHolder& holder : holders) {
    std::optional<std::string> why;
    try {
      why = database->ClaimPort(holder, claims->runId_, [] { throw HeldByAnother{}; });
    } catch (const HeldByAnother&) {
      held.push_back(&holder);
      continue;
    }
    if (why) {
      refused = *why;
      return nullptr;
    }
  }
  if (held.empty()) return claims;

  // The held ports are watched over one wait, not one each (a station of 8
  // ports whose run died would wait 8 x kLook): each on a connection and a
  // thread of its own reads its claim, and once every one has read it (or
  // is done), one wait, after which each reads it again. A port that waits
  // again (its claim changed hands in between) waits with the others that
  // do.
  const std::function<void()> wait = pause ? pause : [] { std::this_thread::sleep_for(kLook); };
  std::exception_ptr waitFailed;
  // How many wait in this phase: one where the last ports only left (done)
  // waits for none.
  std::atomic<int> waiting{0};
  const auto looked = [&]() noexcept {
    if (waiting.exchange(0) == 0) return;
    try {
      wait();
    } catch (...) {
      waitFailed = std::current_exception();
    }
  };
  std::barrier look(static_cast<std::ptrdiff_t>(held.size()), looked);
  std::vector<std::optional<std::string>> whys(held.size());
  std::vector<std::exception_ptr> failed(held.size());
  const auto watch = [&](std::size_t i, const std::function<void()>& together) {
    try {
      whys[i] = RecordDatabase::Connect(address)->ClaimPort(*held[i], claims->runId_, together);
    } catch (...) {
      failed[i] = std::current_exception();
    }
  };
  std::vector<std::thread> watchers;
  watchers.reserve(held.size());
  std::size_t started = 0;
  try {
    for (; started < held.size(); ++started) {
      watchers.emplace_back([&, i = started] {
        watch(i, [&] {
          ++waiting;
          look.arrive_and_wait();
        });
        look.arrive_and_drop();
      });
    }
  } catch (const std::system_error&) {
    // No thread for the rest (the system's threads used up): they leave the
    // wait together, and are watched after it, one after another on this
    // thread, each over a wait of its own.
    for (std::size_t i = started; i < held.size(); ++i) look.arrive_and_drop();
  }
  for (std::thread& watcher : watchers) watcher.join();
  for (std::size_t i = started; i < held.size(); ++i) watch(i, wait);
  for (const std::exception_ptr& error : failed) {
    if (error) std::rethrow_exception(error);
  }
  if (waitFailed) std::rethrow_exception(waitFailed);
  for (const std::optional<std::string>& why : whys) {
    if (why) {
      refused = *why;
      return nullptr;
    }
  }
  return claims;
}

StationClaims::StationClaims(std::unique_ptr<RecordDatabase> database, std::string runId)
    : database_(std::move(database)), runId_(std::move(runId)) {
  thread_ = std::thread([this] { Loop(); });
}

StationClaims::~StationClaims() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  try {
    database_->ReleaseClaims(runId_);
  } catch (const DatabaseError&) {
    // Left behind: the next run of these ports sees its beat stand still
    // and takes the claims over.
  }
}

void StationClaims::Loop() {
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, kBeat, [this] { return stopping_; })) {
    lock.unlock();
    try {
      database_->BeatClaims(runId_);
    } catch (const DatabaseError&) {
      // The database lost: the next beat tries again.
    }
    lock.lock();
  }
}

}  // namespace vireo::records
