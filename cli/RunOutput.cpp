#include "cli/RunOutput.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

namespace vireo::cli {

namespace {

// The bars are redrawn at most this often; a page of a fast device takes less.
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

}  // namespace

RunOutput::RunOutput(std::vector<std::string> ports, bool json, bool progressBars)
    : ports_(std::move(ports)),
      json_(json),
      progressBars_(progressBars),
      start_(std::chrono::steady_clock::now()),
      bars_(ports_.size()) {}

RunOutput::~RunOutput() {
  std::lock_guard lock(mutex_);
  ClearBars();
}

double RunOutput::Time() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void RunOutput::Log(std::optional<std::size_t> port, const std::string& line) {
  std::lock_guard lock(mutex_);
  ClearBars();
  if (json_) {
    std::cout << JsonLine(LogEvent(Time(), port ? std::optional(ports_[*port]) : std::nullopt, line)) << '\n';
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
    std::cout << JsonLine(ProgressEvent(Time(), ports_[port], region, page, pages)) << '\n' << std::flush;
  }
  bars_[port] = Bar{std::string(region), page, pages};
  const auto now = std::chrono::steady_clock::now();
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
  std::cout.flush();
  std::cerr << text << std::flush;
  DrawBars();
}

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

void RunOutput::ClearBars() {
  if (!barsDrawn_) return;
  // Back to the first bar's line, and everything below it erased.
  std::fprintf(stderr, "\033[%zuA\r\033[J", bars_.size());
  std::fflush(stderr);
  barsDrawn_ = false;
}

void RunOutput::DrawBars() {
  if (!progressBars_ || barsDrawn_) return;
  if (std::none_of(bars_.begin(), bars_.end(), [](const Bar& b) { return b.Pages > 0; })) return;
  std::size_t width = 0;
  for (const std::string& port : ports_) width = std::max(width, port.size());
  constexpr int kWidth = 30;
  std::string text;
  for (std::size_t i = 0; i < bars_.size(); ++i) {
    const Bar& bar = bars_[i];
    std::string line = ports_[i] + std::string(width - ports_[i].size() + 1, ' ');
    if (bar.Pages > 0) {
      const int filled = static_cast<int>(static_cast<long long>(bar.Page - 1) * kWidth / bar.Pages);
      std::string drawn(static_cast<std::size_t>(std::clamp(filled, 0, kWidth)), '#');
      drawn.resize(kWidth, '.');
      line += "[" + drawn + "] " + bar.Region + " " + std::to_string(bar.Page) + "/" + std::to_string(bar.Pages);
    }
    text += line + "\033[K\n";
  }
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
  barsDrawn_ = true;
  lastDraw_ = std::chrono::steady_clock::now();
}

}  // namespace vireo::cli
