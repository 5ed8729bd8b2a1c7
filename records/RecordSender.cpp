#include "records/RecordSender.h"

#include <algorithm>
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
  if (database_) database_->SetStopped(address_.Stopped);
  try {
    waiting_ = journal_.Waiting();
  } catch (const std::exception&) {
    waiting_ = 0;
  }
  thread_ = std::thread([this] { Loop(); });
}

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
  if (thread_.joinable()) thread_.join();
  return waiting_;
}

void RecordSender::Loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const auto woken = [this] { return stopping_ || nudged_; };
    if (!nudged_) {
      std::optional<std::chrono::steady_clock::time_point> until;
      if (lastRoundFailed_ && waiting_ > 0) until = std::chrono::steady_clock::now() + retry_;
      if (lifeActive_) until = until ? std::min(*until, nextLife_) : nextLife_;
      if (until) {
        wake_.wait_until(lock, *until, woken);
      } else {
        wake_.wait(lock, woken);
      }
      if (stopping_) break;
    }
    const bool records = nudged_ || (lastRoundFailed_ && waiting_ > 0);
    const bool life = lifeActive_ && std::chrono::steady_clock::now() >= nextLife_;
    if (life) nextLife_ = std::chrono::steady_clock::now() + lifeEvery_;
    nudged_ = false;
    lock.unlock();
    bool sent = true;
    databaseFailed_ = false;
    if (records) sent = Round();
    // A database just found out of reach is not asked again at once.
    if (life && !databaseFailed_) LifeRound();
    lock.lock();
    if (records) lastRoundFailed_ = !sent;
    ++rounds_;
    roundDone_.notify_all();
  }
}

void RecordSender::ReportLife(std::function<StationLife()> life, std::chrono::milliseconds every) {
  {
    std::lock_guard lifeLock(lifeMutex_);
    life_ = std::move(life);
  }
  {
    std::lock_guard lock(mutex_);
    lifeEvery_ = every;
    nextLife_ = std::chrono::steady_clock::now();
    lifeActive_ = true;
  }
  wake_.notify_all();
}

void RecordSender::LifeEnded(StationLife last) {
  last.Ended = true;
  {
    std::lock_guard lifeLock(lifeMutex_);
    life_ = nullptr;
    lastLife_ = std::move(last);
  }
  {
    std::lock_guard lock(mutex_);
    nextLife_ = std::chrono::steady_clock::now();
    lifeActive_ = true;
  }
  wake_.notify_all();
}

void RecordSender::LifeRound() {
  std::optional<StationLife> life;
  {
    std::lock_guard lifeLock(lifeMutex_);
    if (lastLife_) {
      life = lastLife_;
    } else if (life_) {
      life = life_();
    }
  }
  if (!life) return;
  try {
    if (!database_) database_ = RecordDatabase::Connect(address_);
    database_->ReportLife(*life);
    lifeRefusedTold_ = false;
    if (life->Ended) lifeActive_ = false;  // the last one is written
  } catch (const DatabaseError& e) {
    // A database out of reach is told by the records' round, and the next
    // report goes when it is back; one that refuses the report is told.
    if (e.kind() == DatabaseError::Kind::Unreachable) {
      database_.reset();
    } else if (!lifeRefusedTold_) {
      lifeRefusedTold_ = true;
      Tell(std::string("vireo-boot: the database does not take the station's report of its life (") + e.what() +
           "); the line view shows the station from its records only\n");
    }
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
    database_.reset();
    databaseFailed_ = true;
    Troubled(connecting ? std::string("the database cannot be reached")
                        : std::string("the database cannot take them (") + e.what() + ")");
    try {
      waiting_ = journal_.Waiting();
    } catch (const std::exception&) {
    }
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
