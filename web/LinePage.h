#pragma once

// The line's page (vireo-boot line --serve): every station of the line as
// the shared database has it, re-read every Period on a thread of its own,
// with one connection. The server's threads never wait for the database:
// they take the last document read, and a board's records (/records?serial=N,
// /records?id=ID) are looked up on the same thread, between two reads, and
// answered when it has them (the server answers 503 if that is too late). A
// database that is lost is said in the document ("database": {"state":
// "lost", ...}) with the last view read kept; the page shows it, and the
// reads go on until it is back.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "web/PageSource.h"

namespace vireo::web {

// What the line's page reads, each called on the page's own thread only;
// each throws std::exception (its what() the reason, shown on the page) when
// the database cannot answer.
struct LineReader {
  std::function<std::string()> Status;  // the line's /status document now (records::LineViewJson)
  // {"records": [...]}: a board's records by its serial number, by a record id.
  std::function<std::string(const std::string& serial)> RecordsOfSerial;
  std::function<std::string(const std::string& id)> RecordsOfId;
};

struct LinePageSettings {
  std::chrono::milliseconds Period{3000};  // from the end of one read to the next
  std::size_t MaxLookups = 8;              // waiting lookups; one more is told 503 at once
};

// The page's files (web/LinePageHtml.cpp, LinePageStyle.cpp, LinePageScript.cpp).
std::string LinePageHtml(std::string_view query);
std::string_view LinePageStyle();
std::string_view LinePageScript();

class LinePageSource final : public PageSource {
 public:
  // Begins reading at once.
  LinePageSource(LineReader reader, LinePageSettings settings = {});
  // Stop().
  ~LinePageSource() override;
  LinePageSource(const LinePageSource&) = delete;
  LinePageSource& operator=(const LinePageSource&) = delete;

  // Ends the reads: waits for the one under way (a database call ends
  // within its own limits); lookups still waiting are told 503.
  void Stop();

  std::string_view Owner() const override { return "line"; }
  std::string Html(std::string_view query) const override { return LinePageHtml(query); }
  std::string_view Style() const override { return LinePageStyle(); }
  std::string_view Script() const override { return LinePageScript(); }
  Document Now() const override;
  std::uint64_t WaitForChange(std::uint64_t seen, std::chrono::milliseconds timeout) const override;
  bool Route(std::string_view path, std::string_view query, Reply reply) override;

  // The reads made so far, and the lookups waiting now (tests).
  std::uint64_t Reads() const;
  std::size_t LookupsWaiting() const;

 private:
  struct Lookup {
    bool BySerial = true;
    std::string Value;
    Reply Answer;
  };
  void Run();
  void Watch();
  void Read();
  void Publish(std::string json);

  LineReader reader_;
  LinePageSettings settings_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;  // the document
  std::condition_variable work_;             // a lookup, or the end
  std::deque<Lookup> lookups_;
  bool stopping_ = false;
  Document document_;
  std::uint64_t reads_ = 0;
  // The read under way: a database that hangs is said once a read has run
  // two periods ("state": "reading", "since" its start).
  bool reading_ = false;
  bool overrunTold_ = false;
  std::chrono::steady_clock::time_point readStart_;
  std::string readStartIso_;
  std::condition_variable watch_;
  // The reader's thread's own.
  std::string lastGood_;   // the last document the database gave
  std::string lostSince_;  // ISO UTC; empty while it answers
  std::string lastRead_;   // ISO UTC of the last good read
  std::thread thread_;
  std::thread watcher_;
};

}  // namespace vireo::web
