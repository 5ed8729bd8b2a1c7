/*
 * Brings the output of several port threads together on stdout and stderr, with a block of bars or
 * status lines kept below the log on the terminal. Whatever writes takes mutex_, clears the block,
 * writes, and either draws it again or leaves that to the next call that draws. The listeners run
 * under the same mutex_, which is not recursive, so one that calls back into a locking method here
 * would deadlock.
 */
#include "cli/RunOutput.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <utility>

#include "cli/Console.h"

namespace vireo::cli {

namespace {

// The bars are redrawn at most this often; a page of a fast device takes less.
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

}  // namespace

// ports_ is declared before bars_ and boards_ and so is filled first; they take their size from
// it, as the parameter has been moved from by then.
RunOutput::RunOutput(std::vector<std::string> ports, bool json, bool progressBars)
    : ports_(std::move(ports)),
      json_(json),
      progressBars_(progressBars),
      start_(std::chrono::steady_clock::now()),
      bars_(ports_.size()),
      boards_(ports_.size(), 0) {}

RunOutput::~RunOutput() {
  std::lock_guard lock(mutex_);
  ClearBars();
}

double RunOutput::Time() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void RunOutput::Log(std::optional<std::size_t> port, const std::string& line) {
  std::lock_guard lock(mutex_);
  // Told first, so that the status drawn at the end of this call can already show the line.
  if (port && portLines_) portLines_(*port, line);
  ClearBars();
  if (json_) {
    // The time is read under the lock, so that events of two ports made here come out in the order
    // of their times.
    cli::Json event = LogEvent(Time(), port ? std::optional(ports_[*port]) : std::nullopt, line);
    if (port && boards_[*port] > 0) event["board"] = boards_[*port];
    std::cout << JsonLine(event) << '\n';
  } else if (port) {
    std::cout << ports_[*port] << ": " << line << '\n';
  } else {
    std::cout << line << '\n';
  }
  std::cout.flush();
  DrawBars();
}

void RunOutput::Progress(std::size_t port, std::string_view region, int page, int pages) {
  std::lock_guard lock(mutex_);
  if (json_) {
    ClearBars();
    cli::Json event = ProgressEvent(Time(), ports_[port], region, page, pages);
    if (boards_[port] > 0) event["board"] = boards_[port];
    std::cout << JsonLine(event) << '\n' << std::flush;
  }
  // Told at every page, even when the redraw below is put off.
  if (statusProgress_) statusProgress_(port, region, page, pages);
  Bar& bar = bars_[port];
  bar.Region = std::string(region);
  bar.Page = page;
  bar.Pages = pages;
  bar.Rate.Page(bar.Region, page);
  const auto now = std::chrono::steady_clock::now();
  // The last page is drawn whatever the time, or a bar could stay short of its end, say at
  // 198/200, until something else is drawn.
  if (!barsDrawn_ || now - lastDraw_ >= kRedrawInterval || page == pages) {
    ClearBars();
    DrawBars();
  } else if (json_) {
    DrawBars();
  }
}

void RunOutput::Error(const std::string& text) {
  std::lock_guard lock(mutex_);
  ClearBars();
  // What stdout still holds goes out first, so that the two streams keep their order on a shared
  // terminal.
  std::cout.flush();
  std::cerr << text << std::flush;
  DrawBars();
}

// The block is cleared and not drawn again here; with barsDrawn_ false the next Progress or
// RedrawStatus draws without waiting out the interval.
void RunOutput::Event(const cli::Json& event) {
  if (!json_) return;
  std::lock_guard lock(mutex_);
  ClearBars();
  std::cout << JsonLine(event) << '\n' << std::flush;
}

void RunOutput::Text(const std::string& line) {
  if (json_) return;
  std::lock_guard lock(mutex_);
  ClearBars();
  std::cout << line << '\n' << std::flush;
}

void RunOutput::ShowStatus(std::function<std::vector<std::string>()> lines,
                           std::function<void(std::size_t, std::string_view, int, int)> progress) {
  std::lock_guard lock(mutex_);
  statusLines_ = std::move(lines);
  statusProgress_ = std::move(progress);
}

void RunOutput::HearPortLines(std::function<void(std::size_t, const std::string&)> log) {
  std::lock_guard lock(mutex_);
  portLines_ = std::move(log);
}

void RunOutput::HearPortProblems(std::function<void(std::size_t, const std::string&)> problem) {
  std::lock_guard lock(mutex_);
  portProblems_ = std::move(problem);
}

void RunOutput::PortProblem(std::size_t port, const std::string& problem) {
  std::lock_guard lock(mutex_);
  if (portProblems_) portProblems_(port, problem);
}

void RunOutput::Unwatched(std::size_t port, double seconds, const std::string& line) {
  std::lock_guard lock(mutex_);
  ClearBars();
  if (json_) {
    cli::Json event = UnwatchedEvent(Time(), ports_[port], seconds, line);
    if (boards_[port] > 0) event["board"] = boards_[port];
    std::cout << JsonLine(event) << '\n' << std::flush;
  } else {
    std::cout << ports_[port] << ": " << line << '\n' << std::flush;
  }
}

void RunOutput::RedrawStatus() {
  std::lock_guard lock(mutex_);
  if (!progressBars_ || !statusLines_) return;
  if (barsDrawn_ && std::chrono::steady_clock::now() - lastDraw_ < kRedrawInterval) return;
  ClearBars();
  DrawBars();
}

// Holds for the port's events from here on, so it must come before the board's first; 0 leaves
// "board" out of them.
void RunOutput::SetBoard(std::size_t port, int board) {
  std::lock_guard lock(mutex_);
  boards_[port] = board;
}

void RunOutput::Result(std::size_t port, const DeviceResult& result) {
  if (!json_) return;
  std::lock_guard lock(mutex_);
  ClearBars();
  cli::Json event = ResultEvent(Time(), result);
  if (boards_[port] > 0) event["board"] = boards_[port];
  std::cout << JsonLine(event) << '\n' << std::flush;
}

void RunOutput::HearAttempts(std::function<void(std::size_t, int, int)> attempt) {
  std::lock_guard lock(mutex_);
  attempts_ = std::move(attempt);
}

void RunOutput::Attempt(std::size_t port, int attempt, int of) {
  std::lock_guard lock(mutex_);
  if (attempts_) attempts_(port, attempt, of);
}

void RunOutput::LeaveWait(std::size_t port, int board, const std::string& needs, double waited) {
  if (!json_) return;
  std::lock_guard lock(mutex_);
  ClearBars();
  std::cout << JsonLine(LeavingEvent(Time(), ports_[port], board, needs, waited)) << '\n' << std::flush;
}

void RunOutput::ClearBars() {
  // The cursor stands on the line below the block, since every drawn line ends in a newline: with
  // 4 lines drawn it goes up 4.
  if (!barsDrawn_) return;
  // Back to the first bar's line, and everything below it erased.
  std::fprintf(stderr, "\033[%zuA\r\033[J", linesDrawn_);
  std::fflush(stderr);
  barsDrawn_ = false;
}

void RunOutput::DrawBars() {
  if (!progressBars_ || barsDrawn_) return;
  if (statusLines_) {
    std::string text;
    const std::vector<std::string> lines = ClipToColumns(statusLines_(), StderrColumns());
    for (const std::string& line : lines) text += line + "\033[K\n";
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    linesDrawn_ = lines.size();
    // No lines count as not drawn: ClearBars would otherwise ask to go up 0 lines, which terminals
    // commonly take as 1, and erase a line of the log.
    barsDrawn_ = !lines.empty();
    lastDraw_ = std::chrono::steady_clock::now();
    return;
  }
  if (std::none_of(bars_.begin(), bars_.end(), [](const Bar& b) { return b.Pages > 0; })) return;
  std::size_t width = 0;
  for (const std::string& port : ports_) width = std::max(width, port.size());
  constexpr int kWidth = 30;
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < bars_.size(); ++i) {
    const Bar& bar = bars_[i];
    // Pads to the longest name and one space: beside COM101 (6), COM3 gets 6 - 4 + 1 = 3 spaces.
    std::string line = ports_[i] + std::string(width - ports_[i].size() + 1, ' ');
    if (bar.Pages > 0) {
      // Page is the one about to be sent, so Page - 1 are done: at 51 of 200, 50 * 30 / 200 gives
      // 7 marks of 30, and 150 pages are left for the estimate. The long long keeps the product
      // from overflowing.
      const int filled = static_cast<int>(static_cast<long long>(bar.Page - 1) * kWidth / bar.Pages);
      std::string drawn(static_cast<std::size_t>(std::clamp(filled, 0, kWidth)), '#');
      drawn.resize(kWidth, '.');
      line += "[" + drawn + "] " + bar.Region + " " + std::to_string(bar.Page) + "/" + std::to_string(bar.Pages) +
              bar.Rate.Eta(bar.Pages - bar.Page + 1);
    }
    lines.push_back(std::move(line));
  }
  std::string text;
  for (const std::string& line : ClipToColumns(std::move(lines), StderrColumns())) text += line + "\033[K\n";
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
  barsDrawn_ = true;
  linesDrawn_ = bars_.size();
  lastDraw_ = std::chrono::steady_clock::now();
}

std::vector<std::string> ClipToColumns(std::vector<std::string> lines, int columns) {
  if (columns <= 1) return lines;
  const auto room = static_cast<std::size_t>(columns - 1);
  for (std::string& line : lines) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
      // A byte 10xxxxxx continues the character before it.
      if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
      // With 80 columns room is 79: the first byte of the 80th character finds the count at 79,
      // and the line is cut there, after the last byte of the 79th.
      if (characters++ == room) {
        line.resize(i);
        break;
      }
    }
  }
  return lines;
}

}  // namespace vireo::cli
