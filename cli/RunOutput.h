#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/CommandHost.h"
#include "cli/JsonEvents.h"
#include "station/RateEstimate.h"
#include "station/PortRun.h"
#include "station/RunSink.h"

namespace vireo::cli {

// Where the threads of a run on several ports write, one at a time: the
// message log on stdout, each line prefixed by its port ("COM101: ...") or,
// with --json, one event a line; one progress bar a port on stderr when it is
// a terminal, redrawn in place; the trace and the ports' failures on stderr.
// A port's lines keep their order; lines of different ports interleave as
// they come.
class RunOutput final : public station::RunSink {
 public:
  RunOutput(std::vector<std::string> ports, bool json, bool progressBars);
  ~RunOutput() override;
  RunOutput(const RunOutput&) = delete;
  RunOutput& operator=(const RunOutput&) = delete;

  bool Json() const { return json_; }
  // Seconds since the run began.
  double Time() const;

  // A log line of port `port`, or of no port (the file read for every port).
  void Log(std::optional<std::size_t> port, const std::string& line) override;
  // Port `port` is about to send page `page` (from 1) of `pages` of `region`.
  void Progress(std::size_t port, std::string_view region, int page, int pages) override;
  // Text for stderr (the trace, a port's failure); whole lines.
  void Error(const std::string& text) override;
  // An event that is written as it is with --json, and not at all without.
  void Event(const cli::Json& event);
  // A line of stdout that only the text output has (the summary).
  void Text(const std::string& line) override;

  const std::string& PortName(std::size_t port) const { return ports_[port]; }

  // A production station (station/Station.h) in place of the progress bars: the
  // lines `lines` gives are drawn on stderr where the bars would be (when
  // bars were asked for), redrawn in place; `progress` hears every page
  // before it is drawn. Both are called under the output's lock.
  void ShowStatus(std::function<std::vector<std::string>()> lines,
                  std::function<void(std::size_t port, std::string_view region, int page, int pages)> progress);
  // `log` hears every log line of a port, under the output's lock, before it
  // is written (the station's status keeps each port's last).
  void HearPortLines(std::function<void(std::size_t port, const std::string& line)> log);
  // `problem` hears what keeps a port's board waiting (RunSink::PortProblem).
  void HearPortProblems(std::function<void(std::size_t port, const std::string& problem)> problem);
  void PortProblem(std::size_t port, const std::string& problem) override;
  // A station's port could not watch its fixture: `PORT: line` on stdout, or
  // an "unwatched" event with --json.
  void Unwatched(std::size_t port, double seconds, const std::string& line) override;
  // Draws the status again (its clock moved), at most as often as the bars.
  void RedrawStatus();
  void StatusChanged() override { RedrawStatus(); }
  // With --json, the events of port `port` carry "board": `board` (0: none).
  void SetBoard(std::size_t port, int board) override;
  // A result event of a port, with its board as set.
  void Result(std::size_t port, const DeviceResult& result) override;
  // `attempt` hears every page attempt of a port (the station's status
  // keeps the one under way), under the output's lock.
  void HearAttempts(std::function<void(std::size_t port, int attempt, int of)> attempt);
  void Attempt(std::size_t port, int attempt, int of) override;
  // With --json, a "leaving" event.
  void LeaveWait(std::size_t port, int board, const std::string& needs, double waited) override;

 private:
  struct Bar {
    std::string Region;
    int Page = 0;
    int Pages = 0;
    station::PageRate Rate;
  };
  void ClearBars();  // under mutex_
  void DrawBars();   // under mutex_

  std::vector<std::string> ports_;
  bool json_;
  bool progressBars_;
  std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  std::vector<Bar> bars_;
  bool barsDrawn_ = false;
  std::size_t linesDrawn_ = 0;
  std::function<std::vector<std::string>()> statusLines_;
  std::function<void(std::size_t, std::string_view, int, int)> statusProgress_;
  std::function<void(std::size_t, const std::string&)> portLines_;
  std::function<void(std::size_t, const std::string&)> portProblems_;
  std::function<void(std::size_t, int, int)> attempts_;
  std::vector<int> boards_;
  std::chrono::steady_clock::time_point lastDraw_{};
};

// The host of the file stage (station/PortRun.h).
using station::RunFileHost;

// `lines` cut to `columns` terminal columns less one (a line that fills the
// last column wraps on some terminals, and a redraw in place would then
// leave copies behind); a character is one column (UTF-8 is cut between
// characters, never inside one). `columns` 0 (not known): as they are.
std::vector<std::string> ClipToColumns(std::vector<std::string> lines, int columns);

}  // namespace vireo::cli
