/*
 * Keeps the line's status as one JSON document with a revision number, and gives it to any number
 * of server threads without letting them wait for the database. One thread (Run) makes the calls
 * to reader_: it alternates between Read, which rebuilds the document and hands it to Publish, and
 * the lookups that Route has queued. A second thread (Watch) marks the document when a read takes
 * too long, because the first is then stuck inside that read. mutex_ guards the document, the
 * queue and the flags, and it is released around reader calls and replies. Stop sets stopping_,
 * joins both threads and then answers what is left in the queue.
 */
#include "web/LinePage.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/BoardLog.h"

namespace vireo::web {

namespace {

using Json = nlohmann::json;

// The longest serial number or record id looked up: the records' own
// columns are shorter.
constexpr std::size_t kLongestLookup = 200;

// Building the body as Json escapes quotes and line breaks in the message. The page's script shows
// the "error" member as the search result.
PageAnswer Problem(unsigned status, const std::string& message) {
  return {status, "application/json", Json{{"error", message}}.dump()};
}

// Whether the query names `name` at all (well written or not).
bool HasParameter(std::string_view query, std::string_view name) {
  // Takes one pair a turn: "a=1&serial=5" gives "a=1", then "serial=5", which matches. A bare
  // "serial" without '=' matches too, since find then gives npos and substr keeps the whole pair;
  // "serials=1" does not, as names are compared whole.
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (pair.substr(0, pair.find('=')) == name) return true;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return false;
}

}  // namespace

// The threads start in the body, after the members are built and the first document is set, so
// that document needs no lock.
LinePageSource::LinePageSource(LineReader reader, LinePageSettings settings)
    : reader_(std::move(reader)), settings_(settings) {
  // Before the first read: a line that has not been read yet.
  document_.Revision = 1;
  // Has the same shape as a document from Read, so the page can render it before the database has
  // answered. With "since" null the page shows no warning band, and Revision 1 makes a caller that
  // has seen 0 return from WaitForChange at once.
  document_.Json = Json{{"database", {{"state", "reading"}, {"error", nullptr}, {"since", nullptr}, {"read", nullptr}}},
                        {"stations", Json::array()},
                        {"failures", Json::array()},
                        {"records", 0}}
                       .dump();
  thread_ = std::thread([this] { Run(); });
  watcher_ = std::thread([this] { Watch(); });
}

LinePageSource::~LinePageSource() { Stop(); }

// May be called again, as the destructor does after an explicit call: a joined thread is no longer
// joinable and the queue is empty by then. A reply must not call it, since replies can run on the
// thread that is joined here.
void LinePageSource::Stop() {
  std::deque<Lookup> left;
  {
    // Set under the mutex, so that a thread which has just tested its condition but not yet gone
    // to sleep cannot miss the notify.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  watch_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  if (thread_.joinable()) thread_.join();
  {
    // Nothing can join the queue after this swap, because Route refuses lookups once stopping_ is
    // set. The replies are called after the lock is released, since one that came back into this
    // object would deadlock on mutex_.
    std::lock_guard lock(mutex_);
    left.swap(lookups_);
  }
  for (Lookup& lookup : left) lookup.Answer(Problem(503, "the line's page is stopping"));
}

// Copied under the lock, so the caller's document stays whole while Publish or Watch replaces the
// member.
PageSource::Document LinePageSource::Now() const {
  std::lock_guard lock(mutex_);
  return document_;
}

// A result equal to `seen` means that nothing changed within the timeout or that the source is
// stopping. The predicate is tested before the wait, so a change that came earlier is reported at
// once.
std::uint64_t LinePageSource::WaitForChange(std::uint64_t seen, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return document_.Revision != seen || stopping_; });
  return document_.Revision;
}

// Counts failed reads and reads that changed nothing as well, since Publish adds one before it
// compares.
std::uint64_t LinePageSource::Reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

// A lookup being answered has already left the queue and is not counted.
std::size_t LinePageSource::LookupsWaiting() const {
  std::lock_guard lock(mutex_);
  return lookups_.size();
}

// Returns false for a foreign path without touching the reply. On true the reply has been called
// here, or will be called later by Run or Stop.
bool LinePageSource::Route(std::string_view path, std::string_view query, Reply reply) {
  if (path != "/records") return false;
  const std::optional<std::string> serial = QueryParameter(query, "serial");
  const std::optional<std::string> id = QueryParameter(query, "id");
  const bool serialGiven = HasParameter(query, "serial");
  const bool idGiven = HasParameter(query, "id");
  // Exactly one of the two names must be there, and it must have a readable value. "serial=1&id=2"
  // and an empty query both make the first test true, and a name that is present without a parsed
  // value fails one of the other two.
  if (serialGiven == idGiven || (serialGiven && !serial) || (idGiven && !id)) {
    reply(Problem(400, "ask /records?serial=N (a board's serial number as written) or /records?id=ID (a record id)"));
    return true;
  }
  const std::string value = serial ? *serial : *id;
  if (value.empty() || value.size() > kLongestLookup) {
    reply(Problem(400, std::string(serial ? "the serial number" : "the record id") + " must have 1 to " +
                           std::to_string(kLongestLookup) + " characters"));
    return true;
  }
  {
    std::lock_guard lock(mutex_);
    // With MaxLookups at 8, the ninth waiting lookup is refused; the one that Run is working on
    // does not count. The reply is moved only when the lookup is accepted, so it can still be
    // called after this block.
    if (stopping_ || lookups_.size() >= settings_.MaxLookups) {
      // Outside the lock: the reply may be called at once.
    } else {
      lookups_.push_back({serial.has_value(), value, std::move(reply)});
      work_.notify_all();
      return true;
    }
  }
  reply(Problem(503, "the line's page has too many lookups waiting for the database: try again"));
  return true;
}

// Holds the lock except while it reads, looks up or replies. After each piece of work it returns
// to the top, so stopping_ and the due time are tested again before the next one.
void LinePageSource::Run() {
  std::unique_lock lock(mutex_);
  auto next = std::chrono::steady_clock::now();  // the first read at once
  while (!stopping_) {
    // A due read goes before the lookups waiting: a stream of searches
    // never holds the line's status back more than one lookup.
    if (std::chrono::steady_clock::now() >= next) {
      // Read locks mutex_ itself, and the server's threads need it during a slow database call.
      lock.unlock();
      Read();
      lock.lock();
      // Counted from the end of the read, so slow reads never pile up: with a period of 3 s, a
      // read that takes 2 s begins about every 5 s.
      next = std::chrono::steady_clock::now() + settings_.Period;
      continue;
    }
    if (!lookups_.empty()) {
      Lookup lookup = std::move(lookups_.front());
      lookups_.pop_front();
      lock.unlock();
      PageAnswer answer;
      try {
        // Only the body is set on success; the other fields keep PageAnswer's defaults.
        answer.Body = lookup.BySerial ? reader_.RecordsOfSerial(lookup.Value) : reader_.RecordsOfId(lookup.Value);
      } catch (const std::exception& e) {
        answer = Problem(503, std::string("the database cannot answer: ") + e.what());
      }
      lookup.Answer(std::move(answer));
      lock.lock();
      continue;
    }
    // Ends at the next due read, or earlier for a new lookup or the stop; the loop then decides
    // which it was.
    work_.wait_until(lock, next, [this] { return stopping_ || !lookups_.empty(); });
  }
}

void LinePageSource::Watch() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // Waking twice a period bounds the delay: with 3 s, a read is reported once it has run 6 s, at
    // the latest about 1.5 s after that.
    watch_.wait_for(lock, settings_.Period / 2, [this] { return stopping_; });
    if (stopping_ || !reading_ || overrunTold_) continue;
    if (std::chrono::steady_clock::now() - readStart_ < 2 * settings_.Period) continue;
    // Set before the parsing, so one read is handled at most once even if the document cannot be
    // changed. Read clears it for the next one.
    overrunTold_ = true;
    Json document = Json::parse(document_.Json, nullptr, false);
    if (!document.is_object()) continue;
    Json& database = document["database"];
    if (!database.is_object()) database = Json::object();
    // The last view stays; what it says of the database is that a read has
    // been waiting for it since then (a lost state keeps its own since).
    if (database.value("state", "") != "lost") {
      // Replaces "ok" or the initial "reading"; a "since" that is not null is what makes the page
      // show its band.
      database["state"] = "reading";
      database["since"] = readStartIso_;
    }
    database["reading_since"] = readStartIso_;
    document_.Json = document.dump(-1, ' ', false, Json::error_handler_t::replace);
    ++document_.Revision;
    // Released before the notify, so woken waiters can take the mutex at once.
    lock.unlock();
    changed_.notify_all();
    lock.lock();
  }
}

// Turns one Status call into a document: the last good view, with a fresh "database" member that
// says how old it is. A failed call changes only that member, so the page keeps its numbers.
void LinePageSource::Read() {
  Json database = {{"state", "ok"}, {"error", nullptr}, {"since", nullptr}, {"read", nullptr}};
  std::string error;
  std::string started;
  {
    std::lock_guard lock(mutex_);
    reading_ = true;
    overrunTold_ = false;
    readStart_ = std::chrono::steady_clock::now();
    readStartIso_ = started = UtcTimestampNow();
  }
  try {
    // Text that is not JSON counts as a failed read, like an exception. The check also lets the
    // parse of lastGood_ below stand outside the try.
    std::string json = reader_.Status();
    // Only a document the page can read replaces the last one.
    if (!Json::accept(json)) throw std::runtime_error("the line's view came out as no JSON");
    lastGood_ = std::move(json);
    lastRead_ = UtcTimestampNow();
    lostSince_.clear();
  } catch (const std::exception& e) {
    error = e.what();
    // Lost since the read that found it began: a server that hung before
    // it failed stopped answering then.
    if (lostSince_.empty()) lostSince_ = started;
  }
  {
    // Cleared before Publish, so the watcher cannot mark the new document as still being read.
    std::lock_guard lock(mutex_);
    reading_ = false;
  }
  // Empty until the first good read, and parsing an empty string would throw.
  Json document = lastGood_.empty() ? Json::object() : Json::parse(lastGood_);
  if (!document.is_object()) document = Json::object();
  // The page's render ignores a document whose "stations" is not an array, and then would not show
  // that the database is lost either.
  for (const char* list : {"stations", "failures"})
    if (!document.contains(list)) document[list] = Json::array();
  if (!error.empty()) {
    database["state"] = "lost";
    database["error"] = error;
    database["since"] = lostSince_;
  }
  // Set in the lost state too: it is the time of the view shown, not of the last try.
  if (!lastRead_.empty()) database["read"] = lastRead_;
  document["database"] = std::move(database);
  // The error text need not be valid UTF-8, on which a strict dump would throw; replace puts
  // U+FFFD there instead.
  Publish(document.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void LinePageSource::Publish(std::string json) {
  {
    std::lock_guard lock(mutex_);
    ++reads_;
    // While the database stays lost with the same error, "since" and "read" stand still, so the
    // text is equal and no waiter is woken. After an overrun the stored text has "reading_since",
    // so the finished read's document differs and replaces it.
    if (json == document_.Json) return;
    document_.Json = std::move(json);
    ++document_.Revision;
  }
  changed_.notify_all();
}

}  // namespace vireo::web
