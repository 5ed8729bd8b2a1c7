#include "devsim/DeviceModel.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace vireo::devsim {

namespace {

constexpr DeviceMs kNever = std::numeric_limits<DeviceMs>::infinity();

// High byte first: 0x06 and 0x2E give 0x062E, page 1582.
std::uint16_t PageNumberOf(const std::vector<std::uint8_t>& frame) {
  return static_cast<std::uint16_t>(frame[2] << 8 | frame[3]);
}

// Called only for faults whose Refuses() is true, so the default case can rely on AnswerCode.
std::uint8_t RefusalCode(const Fault& fault) {
  switch (fault.Kind) {
    case FaultKind::NakChecksum: return blcNakChecksum;
    case FaultKind::NakPage: return blcNakPageNumber;
    default: return fault.AnswerCode;  // UnknownCode, and DelayedAnswer with a code of its own
  }
}

}  // namespace

DeviceMs LineTimeMs(std::uint64_t bytes, std::uint32_t baud) {
  if (baud == 0) return 0;
  return static_cast<DeviceMs>(bytes * 10 * 1000) / baud;
}

DeviceModel::DeviceModel(DeviceOptions options) : options_(std::move(options)) {
  for (const auto& [code, size] : options_.PageSize) {
    if (code == blcCmdVersion || code == blcCmdRestart)
      throw std::invalid_argument("page size given for " + RegionName(code) + ", which is not a page write");
    // OnByte compares sizes after adding a byte, so a page of size 0 would never be complete.
    if (size == 0 || size > kMaxPageSize)
      throw std::invalid_argument("page size " + std::to_string(size) + " of " + RegionName(code) +
                                  " is outside 1.." + std::to_string(kMaxPageSize));
  }
  if (options_.FontPageSize == 0 || options_.FontPageSize > kMaxPageSize)
    throw std::invalid_argument("font page size " + std::to_string(options_.FontPageSize) + " is outside 1.." +
                                std::to_string(kMaxPageSize));
  if (options_.IdleGapMs == 0) throw std::invalid_argument("the idle gap must be at least 1 ms");
  frame_.reserve(BootFrame::kSize);
}

void DeviceModel::Feed(const std::uint8_t* data, std::size_t size, DeviceMs nowMs, std::uint32_t baud) {
  Tick(nowMs);
  now_ = nowMs;
  if (size == 0) return;
  lastByteMs_ = nowMs;
  for (std::size_t i = 0; i < size && state_ != State::Over; ++i) {
    if (state_ == State::AwaitFrame && frame_.empty()) {
      requestStartMs_ = nowMs;
      requestBaud_ = baud;
    }
    OnByte(data[i]);
  }
}

void DeviceModel::Tick(DeviceMs nowMs) {
  now_ = std::max(now_, nowMs);
  const bool midway = state_ == State::Resync || state_ == State::ReceivingPage ||
                      (state_ == State::AwaitFrame && !frame_.empty());
  if (midway && nowMs >= lastByteMs_ + options_.IdleGapMs) OnQuietLine();
}

std::vector<std::uint8_t> DeviceModel::TakeDue(DeviceMs nowMs) {
  std::vector<std::uint8_t> out;
  while (!pending_.empty() && pending_.front().DueMs <= nowMs) {
    out.insert(out.end(), pending_.front().Bytes.begin(), pending_.front().Bytes.end());
    pending_.pop_front();
  }
  return out;
}

std::optional<DeviceMs> DeviceModel::NextWakeMs() const {
  std::optional<DeviceMs> wake;
  if (!pending_.empty() && pending_.front().DueMs != kNever) wake = pending_.front().DueMs;
  const bool midway = state_ == State::Resync || state_ == State::ReceivingPage ||
                      (state_ == State::AwaitFrame && !frame_.empty());
  if (midway) {
    const DeviceMs quiet = lastByteMs_ + options_.IdleGapMs;
    wake = wake ? std::min(*wake, quiet) : quiet;
  }
  return wake;
}

void DeviceModel::OnByte(std::uint8_t byte) {
  switch (state_) {
    case State::AwaitFrame:
      frame_.push_back(byte);
      if (frame_.size() == BootFrame::kSize) OnFrame();
      break;
    case State::ReceivingPage:
      page_.push_back(byte);
      if (page_.size() == pageSize_) OnPage();
      break;
    case State::Resync:
      ++record_.Requests[current_].Discarded;
      break;
    case State::Over:
      break;
  }
}

void DeviceModel::OnFrame() {
  // An answer held back by a late-answer fault goes out before the device
  // turns to the next request, so the tool reads it as the answer to this one.
  for (auto& pending : pending_) {
    // This runs before the check byte is tested, so even a damaged frame releases a held answer.
    if (pending.HeldForNextRequest) {
      pending.HeldForNextRequest = false;
      pending.DueMs = now_;
    }
  }

  BootFrame frame;
  std::copy(frame_.begin(), frame_.end(), frame.Bytes.begin());
  RecordedRequest request;
  request.Frame = frame_;
  request.Code = frame.Command();
  request.Speed = requestBaud_;
  frame_.clear();
  record_.Requests.push_back(std::move(request));
  // Kept as an index, since later bytes arrive in other calls and Requests may have grown by then.
  current_ = record_.Requests.size() - 1;
  RecordedRequest& req = record_.Requests.back();

  if (!frame.IsCorrectCheckSum()) {
    req.Result = Outcome::BadFrame;
    state_ = State::Resync;
    return;
  }

  const std::uint8_t code = frame.Command();
  // The configured sizes decide what counts as a page write: a write code left out of PageSize
  // falls through to the unknown requests below.
  if (options_.PageSize.count(code) != 0) {
    req.IsPageWrite = true;
    req.Page = PageNumberOf(req.Frame);
    // Counted before the fault lookup, so that a fault can be aimed at a certain attempt at a
    // page.
    req.Attempt = NextAttempt(code, req.Page);
    // The order matters: the check against the run selects the page size, and the size tells
    // OnByte where the page ends. The fault pointer refers into options_.Faults, which must
    // therefore stay unchanged.
    pageCheck_ = CheckPage(code, req.Page);
    pageSize_ = PageSizeFor(code, req.Page, pageCheck_);
    pageFault_ = FindFault(code, req.Page, req.Attempt);
    page_.clear();
    page_.reserve(pageSize_);
    state_ = State::ReceivingPage;
    return;
  }

  switch (code) {
    case blcCmdVersion: {
      // A version request has no page number; attempts and faults file it under page 0.
      req.Attempt = NextAttempt(code, 0);
      req.Result = Outcome::Version;
      EndRuns();
      const Fault* fault = FindFault(code, 0, req.Attempt);
      if (fault != nullptr && fault->Kind == FaultKind::Vanish) {
        Vanish(req, *fault);
        break;
      }
      BootFrame answer;
      if (fault != nullptr && fault->Refuses()) {
        answer.SetCommand(RefusalCode(*fault));
      } else {
        answer.SetCommand(blcAckVersion);
        answer.Bytes[2] = options_.ProtocolVersion;
      }
      // Summed once all fields are set and before Answer, whose faults damage the finished bytes.
      answer.SetCheckSum();
      Answer(req, answer, fault);
      break;
    }
    case blcCmdRestart:
      req.Result = Outcome::Restart;
      ++restarts_;
      EndRuns();
      // With StayAfterRestart the next session counts its attempts from 1 again. A version request
      // ends the runs but keeps the counts.
      attempts_.clear();
      if (!options_.StayAfterRestart) state_ = State::Over;
      break;
    default:
      // Whether bytes follow an unknown request cannot be known: treat the
      // line like after a damaged frame.
      req.Result = Outcome::UnknownRequest;
      state_ = State::Resync;
      break;
  }
}

void DeviceModel::OnPage() {
  RecordedRequest& req = record_.Requests[current_];
  // Set before Answer is called, which counts these bytes for the line time.
  req.Data = page_;
  if (pageFault_ != nullptr && pageFault_->Kind == FaultKind::Vanish) {
    page_.clear();
    Vanish(req, *pageFault_);
    return;
  }
  // A scratch frame that only holds the computed data sum, for comparison with bytes 4 and 5 of
  // the request.
  BootFrame sum;
  sum.SetDataSum(page_.data(), static_cast<std::uint32_t>(page_.size()));
  const bool sumMatches = sum.Bytes[4] == req.Frame[4] && sum.Bytes[5] == req.Frame[5];

  std::uint8_t answerCode = blcAckPage;
  // The first failing test names the answer: a page with a bad sum and a wrong number gets the
  // checksum refusal. A refusing fault picks the code only for a page that would otherwise be
  // stored, and keeps it from being stored.
  if (!sumMatches) {
    req.Result = Outcome::NakChecksum;
    answerCode = blcNakChecksum;
  } else if (pageCheck_ == PageCheck::Wrong) {
    req.Result = Outcome::NakPage;
    answerCode = blcNakPageNumber;
  } else if (pageFault_ != nullptr && pageFault_->Refuses()) {
    answerCode = RefusalCode(*pageFault_);
    req.Result = answerCode == blcNakChecksum     ? Outcome::NakChecksum
                 : answerCode == blcNakPageNumber ? Outcome::NakPage
                                                  : Outcome::Refused;
  } else {
    StorePage(req);
    req.Result = pageCheck_ == PageCheck::Resend ? Outcome::Resent : Outcome::Accepted;
  }

  BootFrame answer;
  answer.SetCommand(answerCode);
  answer.SetCheckSum();
  state_ = State::AwaitFrame;
  Answer(req, answer, pageFault_);
  page_.clear();
}

void DeviceModel::OnQuietLine() {
  switch (state_) {
    case State::Resync:
      state_ = State::AwaitFrame;
      break;
    case State::ReceivingPage:
      // The partial data is kept in the record, but the run is untouched, so the same page can be
      // sent again as if it were new. Its attempt stays counted.
      record_.Requests[current_].Data = page_;
      record_.Requests[current_].Result = Outcome::Incomplete;
      page_.clear();
      state_ = State::AwaitFrame;
      break;
    case State::AwaitFrame: {
      RecordedRequest request;
      request.Frame = frame_;
      // The code is the second byte; a frame cut off after one byte is recorded with code 0.
      request.Code = frame_.size() > 1 ? frame_[1] : 0;
      request.Speed = requestBaud_;
      request.Result = Outcome::Incomplete;
      record_.Requests.push_back(std::move(request));
      current_ = record_.Requests.size() - 1;
      frame_.clear();
      break;
    }
    case State::Over:
      break;
  }
}

void DeviceModel::Vanish(RecordedRequest& request, const Fault& fault) {
  request.Result = Outcome::Vanished;
  request.Fault = FaultKindText(fault);
  vanished_ = true;
  state_ = State::Over;
}

// Forgets only which region each code is filling; the regions themselves stay in the record.
void DeviceModel::EndRuns() { activeRun_.clear(); }

std::uint32_t DeviceModel::NextAttempt(std::uint8_t code, std::uint16_t page) {
  // A missing entry starts at 0, so the first attempt is number 1.
  return ++attempts_[{code, page}];
}

const Fault* DeviceModel::FindFault(std::uint8_t code, std::uint32_t page, std::uint32_t attempt) const {
  // The first match in list order wins, so a narrow fault has to stand before a broad one that
  // covers it.
  for (const Fault& fault : options_.Faults)
    if (fault.Matches(code, page, attempt)) return &fault;
  return nullptr;
}

// For a run of 3 pages from 1582 the last is 1584: 1584 is a resend, 1585 is next, 1582 starts a
// new run and 1590 is wrong. The order of the tests matters: in a run of one page the first page
// is also the last and counts as a resend, and after 65535 page 0 continues the run. The casts
// make that wrap happen, as the sums are computed in int.
DeviceModel::PageCheck DeviceModel::CheckPage(std::uint8_t code, std::uint16_t page) const {
  const auto run = activeRun_.find(code);
  if (run == activeRun_.end()) return PageCheck::NewRun;
  const RegionImage& region = record_.Regions[run->second];
  const auto last = static_cast<std::uint16_t>(region.FirstPage + region.Pages - 1);
  if (page == last) return PageCheck::Resend;
  if (page == static_cast<std::uint16_t>(last + 1)) return PageCheck::Next;
  if (page == 0 || page == region.FirstPage || (code == blcCmdWriteFlash && page == options_.FontFirstPage))
    return PageCheck::NewRun;
  return PageCheck::Wrong;
}

std::uint32_t DeviceModel::PageSizeFor(std::uint8_t code, std::uint16_t page, PageCheck check) const {
  // Any result but NewRun means a run exists, so at() finds it. A run keeps its size: flash pages
  // counted up from 0 stay at PageSize even when they reach FontFirstPage.
  if (check != PageCheck::NewRun) return record_.Regions[activeRun_.at(code)].PageSize;
  if (code == blcCmdWriteFlash && page == options_.FontFirstPage) return options_.FontPageSize;
  return options_.PageSize.at(code);
}

void DeviceModel::StorePage(RecordedRequest& request) {
  const std::uint8_t code = request.Code;
  // A new run adds a region and leaves the earlier one as received, so a transfer done twice is
  // recorded twice.
  if (pageCheck_ == PageCheck::NewRun) {
    RegionImage region;
    region.Code = code;
    region.FirstPage = request.Page;
    region.PageSize = pageSize_;
    region.Pages = 1;
    region.Bytes = page_;
    record_.Regions.push_back(std::move(region));
    activeRun_[code] = record_.Regions.size() - 1;
    return;
  }
  RegionImage& region = record_.Regions[activeRun_.at(code)];
  if (pageCheck_ == PageCheck::Next) {
    region.Bytes.insert(region.Bytes.end(), page_.begin(), page_.end());
    ++region.Pages;
  } else {
    // A resend has the size of its run, so it covers exactly the last page's bytes, and Pages
    // stays the same.
    std::copy(page_.begin(), page_.end(), region.Bytes.end() - static_cast<std::ptrdiff_t>(page_.size()));
  }
}

void DeviceModel::Answer(RecordedRequest& request, BootFrame answer, const Fault* fault) {
  std::vector<std::uint8_t> bytes(answer.Bytes.begin(), answer.Bytes.end());
  bool late = false;
  DeviceMs delayMs = 0;
  DeviceMs exactDelayMs = 0;
  if (fault != nullptr) {
    request.Fault = FaultKindText(*fault);
    switch (fault->Kind) {
      case FaultKind::NoAnswer: bytes.clear(); break;
      case FaultKind::DamagedCheckByte: ++bytes[6]; break;
      case FaultKind::DamagedStartByte: bytes[0] = 0x00; break;
      case FaultKind::ShortFrame: bytes.resize(std::min<std::size_t>(fault->ShortLength, bytes.size())); break;
      case FaultKind::LateAnswer:
        late = true;
        delayMs = fault->DelayMs;
        break;
      case FaultKind::DelayedAnswer: exactDelayMs = fault->DelayMs; break;
      case FaultKind::Noise:
        bytes.insert(bytes.begin(), fault->NoiseBytes.begin(), fault->NoiseBytes.end());
        exactDelayMs = fault->DelayMs;
        break;
      default: break;  // the refusals already chose the answer's code
    }
  }
  if (options_.TimedAdapter || bytes.empty()) return;
  request.Answer = bytes;

  Pending pending;
  pending.DueMs = now_;
  if (options_.EmulateLineTime) {
    const std::uint64_t received = request.Frame.size() + request.Data.size();
    pending.DueMs = std::max(now_, requestStartMs_ + LineTimeMs(received + bytes.size(), requestBaud_));
  }
  if (request.IsPageWrite) pending.DueMs += options_.WriteTimeMs;
  pending.DueMs += options_.AnswerDelayMs;
  pending.DueMs += exactDelayMs;
  if (late) {
    pending.HeldForNextRequest = true;
    pending.DueMs = delayMs == 0 ? kNever : std::max(pending.DueMs, now_ + delayMs);
  }
  pending.Bytes = std::move(bytes);
  pending_.push_back(std::move(pending));
}

}  // namespace vireo::devsim
