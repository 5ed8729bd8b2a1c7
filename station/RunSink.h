#pragma once

// Where a run on several ports, or a station, tells what happens, from the
// ports' threads: the front end (the terminal's lines, the --json events,
// a page) decides how to show it. Every call may come from any port's
// thread; the sink puts them in order.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "station/PortResult.h"

namespace vireo::station {

class RunSink {
 public:
  virtual ~RunSink() = default;
  // A log line of port `port`, or of no port (the file read for every port).
  virtual void Log(std::optional<std::size_t> port, const std::string& line) = 0;
  // Port `port` is about to send page `page` (from 1) of `pages` of `region`.
  virtual void Progress(std::size_t port, std::string_view region, int page, int pages) = 0;
  // Why something went wrong, and the trace; whole lines.
  virtual void Error(const std::string& text) = 0;
  // A line of the run's text output that only the plain text has (a board's
  // result line, a board that does not leave).
  virtual void Text(const std::string& line) = 0;
  // Port `port` works on board `board` now (0: none).
  virtual void SetBoard(std::size_t port, int board) = 0;
  // Port `port`'s board ended with `result`.
  virtual void Result(std::size_t port, const DeviceResult& result) = 0;
  // The station's state changed or its clock moved: a good moment to show it.
  virtual void StatusChanged() = 0;
  // What keeps port `port`'s board from going on now ("waiting for its
  // serial number: ..."); an empty text once nothing does.
  virtual void PortProblem(std::size_t /*port*/, const std::string& /*problem*/) {}
  // Port `port` could not look at its fixture for `seconds`: `line` says so
  // and what the operator is to do.
  virtual void Unwatched(std::size_t port, double seconds, const std::string& line) = 0;
  // Port `port` sends attempt `attempt` (from 1) of at most `of` of its page
  // under way: above 1, the page is being sent again.
  virtual void Attempt(std::size_t port, int attempt, int of) {
    (void)port;
    (void)attempt;
    (void)of;
  }
  // Port `port` waits for board `board` to leave: it needs `needs`, and has
  // waited `waited` seconds (0 when it begins to wait; then at each notice).
  virtual void LeaveWait(std::size_t port, int board, const std::string& needs, double waited) {
    (void)port;
    (void)board;
    (void)needs;
    (void)waited;
  }
};

}  // namespace vireo::station
