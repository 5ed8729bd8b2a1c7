#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/CommandHost.h"

namespace vireo::test {

// A CommandHost that records what a command shows: the log lines, the
// progress bar and the dialogs it opened. The controls and the dialog's
// answers are set by the test.
class RecordingHost : public CommandHost {
 public:
  std::vector<std::string> Lines;
  std::vector<FileDialogOptions> Dialogs;
  std::deque<std::optional<std::string>> DialogAnswers;  // front answers the next dialog; nullopt cancels
  std::string Port = "COM3";
  std::string Speed = "9600";
  bool Confirmed = true;
  int ProgressMax = -1;
  std::vector<int> ProgressPositions;
  int MessagesProcessed = 0;
  std::vector<std::string> Trace;
  std::vector<BoardFailure> Failures;  // as the command told them (RunFailed)

  void AppendLog(const std::string& line) override { Lines.push_back(line); }
  std::optional<std::string> ChooseFile(const FileDialogOptions& options) override {
    Dialogs.push_back(options);
    if (DialogAnswers.empty()) return std::nullopt;
    auto answer = DialogAnswers.front();
    DialogAnswers.pop_front();
    return answer;
  }
  std::string PortText() override { return Port; }
  std::string SpeedText() override { return Speed; }
  bool WithConfirmation() override { return Confirmed; }
  void SetProgressMax(int max) override { ProgressMax = max; }
  void SetProgressPosition(int position) override { ProgressPositions.push_back(position); }
  void ProcessMessages() override { ++MessagesProcessed; }
  bool TraceStep(std::string_view label, bool outcome) override {
    Trace.push_back(std::string(label) + (outcome ? " ok" : " failed"));
    return outcome;
  }
  void TraceNote(std::string_view text) override { Trace.push_back(std::string(text)); }
  void RunFailed(const BoardFailure& failure) override { Failures.push_back(failure); }
};

}  // namespace vireo::test
