/*
 * Builds the text a station draws on a terminal from one StationView, without touching a device or
 * the terminal itself. The header line comes first and grows by optional parts, then one line a
 * port follows in the view's order, its middle chosen by the port's phase and its end the port's
 * own counts. The function keeps no state between calls, so the same view gives the same lines.
 */
#include "cli/StationLines.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "station/RateEstimate.h"
#include "station/StationStatus.h"

namespace vireo::cli {

std::vector<std::string> StationStatusLines(const station::StationView& view) {
  std::size_t width = 0;
  for (const station::PortView& p : view.Ports) width = std::max(width, p.Name.size());
  // Reused for short numeric pieces only; names, key comments and problems have no length limit,
  // so they are appended to the string instead of being cut at 160 bytes.
  char head[160];
  std::snprintf(head, sizeof head, "Station: %d passed, %d failed", view.Total.Passed, view.Total.Failed);
  std::string header = head;
  if (view.Total.Interrupted > 0) header += ", " + std::to_string(view.Total.Interrupted) + " interrupted";
  if (view.BoardsPerHour) {
    std::snprintf(head, sizeof head, ", %.0f boards/h", *view.BoardsPerHour);
    header += head;
  }
  if (!view.SignerKeyId.empty()) header += "; signed by key " + view.SignerKeyId + " \"" + view.SignerComment + "\"";
  if (view.RecordsWaiting && *view.RecordsWaiting > 0) {
    header += "; " + std::to_string(*view.RecordsWaiting) + " record" + (*view.RecordsWaiting == 1 ? "" : "s") +
              " waiting for the database";
  }
  std::vector<std::string> lines{header};
  for (const station::PortView& p : view.Ports) {
    // The width is the longest name's, so the subtraction cannot wrap below zero. With ports
    // "COM3" and "COM12" it is 5, and "COM3" gets 5 - 4 + 2 = 3 spaces.
    std::string line = p.Name + std::string(width - p.Name.size() + 2, ' ');
    const std::string last =
        p.LastEnd ? "board " + std::to_string(p.Board) + " " + station::BoardEndName(*p.LastEnd) : std::string();
    switch (p.Phase) {
      case station::PortPhase::Waiting:
        // Board still holds the number of the board before: after board 3 this reads "waiting for
        // board 4 (board 3 passed)".
        line += "waiting for board " + std::to_string(p.Board + 1);
        if (!last.empty()) line += " (" + last + ")";
        break;
      case station::PortPhase::Running:
        line += "board " + std::to_string(p.Board) + ": ";
        if (!p.Problem.empty()) {
          line += p.Problem;
          break;
        }
        // Pages is 0 until a page count is known, which would otherwise show as "0/0".
        line += p.Pages > 0 ? p.Region + " " + std::to_string(p.Page) + "/" + std::to_string(p.Pages) : "connecting";
        if (p.SecondsLeft) line += ", ETA " + station::FormatSpan(*p.SecondsLeft);
        break;
      case station::PortPhase::Leaving:
        if (!p.Problem.empty()) {
          line += last + ": " + p.Problem;
          break;
        }
        // Whole seconds, rounded down: 7.9 counts as 7.
        line += last + ", waiting " + station::FormatSpan(std::floor(p.LeaveWaited)) + " for it to leave (needs " +
                p.LeaveNeeds + ")";
        break;
      case station::PortPhase::LockRefused:
        line += "waiting for its run lock, " + p.Problem;
        break;
      case station::PortPhase::Ended: line += "ended" + (last.empty() ? std::string() : " (" + last + ")"); break;
    }
    std::snprintf(head, sizeof head, "  [%d passed, %d failed]", p.Done.Passed, p.Done.Failed);
    lines.push_back(line + head);
  }
  return lines;
}

}  // namespace vireo::cli
