#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/BoardFailure.h"
#include "base/RegionBuffer.h"

namespace vireo {

// What the open-file dialog of a command is shown with.
struct FileDialogOptions {
  std::string Title;
  std::string Filter;      // "Firmware files *.fw|*.fw|All files|*.*"
  std::string DefaultExt;  // ".fw"
  std::string InitialDir;  // folder part of the remembered name, with its trailing separator; may be empty
  std::string FileName;    // the remembered name
};

// Who signed the file a command sends, as its good signature says: the key
// id ("4A3F...E21C") and the signed comment. Empty when nothing was checked.
struct FileSigner {
  std::string KeyId;
  std::string Comment;
};

// How a command ended, for callers that report an exit status. The window
// ignores it: its message log is the only report there.
enum class CommandResult {
  Cancelled,     // the file dialog was cancelled; nothing was logged
  Succeeded,     // the command did all it set out to do
  DeviceFailed,  // the port, the device or a transfer failed
  FileError,     // a file, stream or package error ended the command
  Interrupted,   // the host asked the command to stop (CancelRequested); the port was closed
};

// The window as the commands see it. The Qt window, the command line and the
// tests each implement it, so that all three run the same command code and
// get the same log lines.
class CommandHost {
 public:
  virtual ~CommandHost() = default;

  // Appends one whole line to the message log (UTF-8).
  virtual void AppendLog(const std::string& line) = 0;

  // Shows the open-file dialog; the chosen path, or nothing when cancelled.
  virtual std::optional<std::string> ChooseFile(const FileDialogOptions& options) = 0;

  // The controls that the commands read: the port text, the speed text and
  // the programming device (true for "RS-485/RS232", the confirmed mode).
  virtual std::string PortText() = 0;
  virtual std::string SpeedText() = 0;
  virtual bool WithConfirmation() = 0;

  // The command has read the file it is about to send (the package, the
  // font sheet), once: `file` holds the bytes the device gets. The board log
  // takes the file's SHA-256 and CRC-32 from these bytes, never from a
  // second reading, which could find another file under the same name.
  virtual void FileRead(const std::string& path, const RegionBuffer& file) {
    (void)path;
    (void)file;
  }

  // The command has read its file (FileRead) and asks whether it may be
  // sent: a host that trusts signing keys checks the file's signature on
  // these very bytes, logs one line on what it found, sets `signer` when the
  // signature is good, and answers false to refuse the file (the command
  // then ends with a file error, before any port is opened). A host without
  // keys answers true and logs nothing.
  virtual bool FileMayBeSent(const std::string& path, const RegionBuffer& file, FileSigner& signer) {
    (void)path;
    (void)file;
    (void)signer;
    return true;
  }
  // The progress bar that follows the pages of the region being sent.
  virtual void SetProgressMax(int max) { (void)max; }
  virtual void SetProgressPosition(int position) { (void)position; }

  // The region that the page transfer is about to send ("flash", "eeprom",
  // "flash_rbf", "font"), and whether every one of its pages was accepted.
  // Hosts that report a run per region (the command line's machine-readable
  // output and its summary) listen; the window has nothing to show for them.
  virtual void RegionBegins(std::string_view region) { (void)region; }
  virtual void RegionEnds(std::string_view region, bool accepted) {
    (void)region;
    (void)accepted;
  }
  // A page attempt failed (no answer, a damaged answer or a refused
  // checksum); the page is sent again while attempts are left.
  virtual void PageAttemptFailed() {}
  // Attempt `attempt` (from 1) of at most `limit` of the page under way is
  // about to go out: above 1, the page is being sent again.
  virtual void PageAttemptBegins(int attempt, int limit) {
    (void)attempt;
    (void)limit;
  }
  // The step that ends the run tells why it fails, right after the log line
  // that says so (failure.Line): the page transfer's callers, the upgrade
  // sequence, the font upload. Told at most once a run for the device's
  // part; a run stopped on request, a file error and a refused signature
  // are told by the host that sees them (BoardRunFacts).
  virtual void RunFailed(const BoardFailure& failure) { (void)failure; }

  // The bootloader answered the version request: its protocol version (the
  // board log records it).
  virtual void ProtocolVersionRead(int version) { (void)version; }
  // A request's own answer was complete `beyondLineTimeUs` microseconds after
  // the request's bytes and its own could have crossed the line (0 when
  // sooner): the device's work and the adapter's latency. Hosts that report
  // a slow adapter keep them (AnswerDelays); the window ignores them.
  virtual void AnswerTimed(std::uint32_t beyondLineTimeUs) { (void)beyondLineTimeUs; }
  // The same, besides AnswerTimed, for an answer that holds no work of the
  // device (the version answer; a page's answer holds its store): what is
  // left beyond the line time is the line's and the adapter's alone. The
  // slow-adapter hint judges the adapter by these.
  virtual void AnswerWithoutWorkTimed(std::uint32_t beyondLineTimeUs) { (void)beyondLineTimeUs; }

  // Lets the window process its pending messages (once per page attempt).
  virtual void ProcessMessages() {}

  // Whether the user asked the running command to stop (the command line's
  // Ctrl-C). Looked at once per page attempt, right after the pending
  // messages, and between the steps of a command: the command then sends
  // nothing more to the device (no further page, no restart), closes the
  // port, logs "Port disconnected." and ends with CommandResult::Interrupted.
  // A wait already under way (an answer's time-out, a timed-mode pause) runs
  // to its end first. The window never asks: false.
  virtual bool CancelRequested() { return false; }

  // Trace hooks: silent in the window, shown by the command line's --trace.
  virtual bool TraceStep(std::string_view label, bool outcome) {
    (void)label;
    return outcome;
  }
  virtual void TraceBytes(std::string_view label, const std::uint8_t* bytes, std::size_t count) {
    (void)label;
    (void)bytes;
    (void)count;
  }
  // A line of plain text in the trace: what the command learned of the line.
  virtual void TraceNote(std::string_view text) { (void)text; }
};

}  // namespace vireo
