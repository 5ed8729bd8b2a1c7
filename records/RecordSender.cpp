/*
 * Moves records from a journal to a database on one background thread, so that Nudge returns
 * without waiting for the server. Start launches the loop; each round connects if needed, sends
 * what waits and counts what is left, and a failed round is tried again after a pause while
 * records remain. The flags and the round count shared with the loop are guarded by mutex_, the
 * last trouble and the message function by locks of their own. Finish or the destructor ends the
 * thread.
 */
#include "records/RecordSender.h"

#include <stdexcept>
#include <utility>

namespace vireo::records {

RecordSender::RecordSender(Journal& journal, DatabaseAddress address, std::function<void(const std::string&)> tell,
                           std::chrono::milliseconds retry)
    : journal_(journal), address_(std::move(address)), tell_(std::move(tell)), retry_(retry) {
  // A round still waiting for the server when the sender stops gives up
  // 2 s later: the run's end never waits for a server that hangs.
  address_.Stopped = [this, given = std::move(address_.Stopped)] { return ending_.load() || (given && given()); };
}

RecordSender::~RecordSender() {
  ending_ = true;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void RecordSender::Start(std::unique_ptr<RecordDatabase> connected) {
  database_ = std::move(connected);
  // A connection opened in Round gets this stop test through address_; one handed in has to be
  // given it here.
  if (database_) database_->SetStopped(address_.Stopped);
  try {
    waiting_ = journal_.Waiting();
  } catch (const std::exception&) {
    waiting_ = 0;
  }
  thread_ = std::thread([this] { Loop(); });
}

// Waits for a message being told to end, so the old function is no longer in use once this
// returns.
void RecordSender::TellTo(std::function<void(const std::string&)> tell) {
  std::lock_guard lock(tellMutex_);
  tell_ = std::move(tell);
}

void RecordSender::Tell(const std::string& text) {
  std::lock_guard lock(tellMutex_);
  if (tell_) tell_(text);
}

void RecordSender::Nudge() {
  {
    std::lock_guard lock(mutex_);
    nudged_ = true;
  }
  wake_.notify_all();
}

std::size_t RecordSender::Finish(std::chrono::milliseconds limit) {
  {
    std::unique_lock lock(mutex_);
    if (thread_.joinable()) {
      // One whole round after this call, so that the last record appended
      // before it is in it.
      nudged_ = true;
      wake_.notify_all();
      const std::uint64_t after = rounds_ + 1;
      roundDone_.wait_for(lock, limit, [&] { return rounds_ > after || (rounds_ >= after && !nudged_); });
      stopping_ = true;
      ending_ = true;
    }
  }
  wake_.notify_all();
  // Joined before the count is read, so that it is the one the last round left.
  if (thread_.joinable()) thread_.join();
  return waiting_;
}

void RecordSender::Loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // A nudge that came during the last round skips the wait; three of them still make one round.
    if (!nudged_) {
      if (lastRoundFailed_ && waiting_ > 0) {
        wake_.wait_for(lock, retry_, [this] { return stopping_ || nudged_; });
      } else {
        wake_.wait(lock, [this] { return stopping_ || nudged_; });
      }
      if (stopping_) break;
    }
    // Cleared before the round, not after it, or a nudge for a record appended meanwhile would be
    // lost.
    nudged_ = false;
    lock.unlock();
    const bool sent = Round();
    lock.lock();
    lastRoundFailed_ = !sent;
    ++rounds_;
    roundDone_.notify_all();
  }
}

std::optional<RecordSender::Trouble> RecordSender::LastTrouble() const {
  std::lock_guard lock(troubleMutex_);
  return trouble_;
}

void RecordSender::Troubled(std::string why) {
  std::lock_guard lock(troubleMutex_);
  if (trouble_) {
    trouble_->Why = std::move(why);  // since the first failed round
  } else {
    trouble_ = Trouble{std::move(why), std::chrono::system_clock::now()};
  }
}

bool RecordSender::Round() {
  // Tells the handler below whether connecting or sending failed.
  bool connecting = false;
  try {
    connecting = !database_;
    if (!database_) database_ = RecordDatabase::Connect(address_);
    connecting = false;
    const std::size_t sent = journal_.SendWaiting(*database_);
    for (const std::string& note : journal_.TakeNotes()) Tell(note);
    waiting_ = journal_.Waiting();
    {
      std::lock_guard lock(troubleMutex_);
      trouble_.reset();
    }
    if (lost_) {
      lost_ = false;
      Tell("vireo-boot: the database is back; " + std::to_string(sent) + " waiting record" + (sent == 1 ? "" : "s") +
            " sent\n");
    }
    return true;
  } catch (const DatabaseError& e) {
    // Dropped so that the next round connects afresh.
    database_.reset();
    Troubled(connecting ? std::string("the database cannot be reached")
                        : std::string("the database cannot take them (") + e.what() + ")");
    try {
      // If this throws too, the earlier count stands, and the loop decides by it whether to retry
      // on its own.
      waiting_ = journal_.Waiting();
    } catch (const std::exception&) {
    }
    // Told once an outage: three failed rounds in a row give one message, and the next good round
    // reports the return.
    if (!lost_) {
      lost_ = true;
      Tell(std::string("vireo-boot: the database cannot take the records now (") + e.what() +
            "); they wait in the journal " + journal_.Path() + " and go when it is back\n");
    }
    return false;
  } catch (const std::exception& e) {
    Troubled(std::string("the journal cannot be read (") + e.what() + ")");
    if (!lost_) {
      lost_ = true;
      Tell(std::string("vireo-boot: the journal cannot be sent (") + e.what() + "); its records wait in it\n");
    }
    return false;
  }
}

}  // namespace vireo::records
