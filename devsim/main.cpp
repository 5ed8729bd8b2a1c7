// vireo-devsim: the device's serial bootloader on a pseudo-terminal, for the
// demo, the end-to-end tests and the benchmarks.
//
// Prints the slave's path as the first line on stdout, serves until a restart
// request (all sessions with --stay; the last of --boards boards), a vanish fault (the pty is closed, as an
// adapter pulled out), SIGINT or SIGTERM, and writes the record file (see
// devsim/Record.h) after every restart request and at exit.
//
// Exit codes: 0 ended by a restart request, a vanish fault or a signal; 1 gave up after
// --timeout-s idle seconds, or could not set up the line, the link or the
// record file; 2 bad command line.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "devsim/FaultPlan.h"
#include "devsim/Simulator.h"

namespace {

using vireo::devsim::SimulatorOptions;

constexpr int kExitGaveUp = 1;
constexpr int kExitBadCommandLine = 2;

// "flash=128", "eeprom=16", "rbf=256", "font=264" or "0x40=128".
void ApplyPageSize(SimulatorOptions& options, const std::string& setting) {
  const auto equals = setting.find('=');
  std::uint32_t size = 0;
  const char* first = setting.data() + (equals == std::string::npos ? setting.size() : equals + 1);
  const char* last = setting.data() + setting.size();
  const auto [end, ec] = std::from_chars(first, last, size);
  if (equals == std::string::npos || first == last || ec != std::errc() || end != last || size == 0 ||
      size > vireo::devsim::kMaxPageSize)
    throw std::invalid_argument("bad page size \"" + setting + "\": expected REGION=BYTES with 1.." +
                                std::to_string(vireo::devsim::kMaxPageSize) + " bytes");
  const std::string region = setting.substr(0, equals);
  if (region == "font") {
    options.FontPageSize = size;
    return;
  }
  const std::uint8_t code = vireo::devsim::ParseRegionCode(region);
  if (code == vireo::blcCmdVersion || code == vireo::blcCmdRestart)
    throw std::invalid_argument("bad page size \"" + setting + "\": " + region + " is not a page write");
  options.PageSize[code] = size;
}

// Points `link` at `target`, replacing an older link but never a file.
bool MakeLink(const std::string& link, const std::string& target) {
  struct stat info {};
  if (::lstat(link.c_str(), &info) == 0 && !S_ISLNK(info.st_mode)) {
    std::cerr << "vireo-devsim: --link " << link << " exists and is not a symbolic link\n";
    return false;
  }
  const std::string temp = link + ".tmp." + std::to_string(::getpid());
  ::unlink(temp.c_str());
  if (::symlink(target.c_str(), temp.c_str()) != 0 || ::rename(temp.c_str(), link.c_str()) != 0) {
    std::cerr << "vireo-devsim: cannot make link " << link << ": " << std::strerror(errno) << "\n";
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

void RemoveLinkIfOurs(const std::string& link, const std::string& target) {
  char buffer[4096];
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
  if (n > 0 && std::string(buffer, static_cast<std::size_t>(n)) == target) ::unlink(link.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Simulated device bootloader on a pseudo-terminal; prints the slave's path first."};
  app.footer(
      "The record file is text: a header line, one 'request key=value ...' line per request in order "
      "(code, frame, speed, page, attempt, data, result, fault, discarded, answer) and one 'region' line "
      "per run of pages (code, first, pagesize, pages, data).\n"
      "Exit status: 0 ended by a restart request, a vanish fault or SIGINT/SIGTERM; 1 gave up after --timeout-s, or the "
      "line, the link or the record file failed; 2 wrong command line.");
  app.set_version_flag("--version", "vireo-devsim " VIREO_VERSION, "Show the version and exit");
  SimulatorOptions options;
  std::string linkPath;
  std::vector<std::string> pageSizes;
  std::vector<std::string> faults;
  unsigned protocolVersion = options.ProtocolVersion;
  unsigned timeoutS = 0;
  bool stay = false;
  bool trace = false;
  bool plugCycle = false;

  app.add_option("--link", linkPath, "Also make a symbolic link PATH to the slave")->type_name("PATH");
  app.add_option("--record", options.RecordPath, "Write the record to FILE after every restart and at exit")
      ->type_name("FILE");
  app.add_option("--protocol-version", protocolVersion, "Version the device reports (default 5)")
      ->type_name("N")
      ->check(CLI::Range(0u, 255u));
  app.add_option("--page-size", pageSizes,
                 "REGION=BYTES, REGION one of flash, eeprom, rbf, font (defaults 128, 16, 256, 264)")
      ->type_name("REGION=BYTES");
  app.add_option("--font-first-page", options.FontFirstPage, "First page of the font area (default 1582)")->type_name("N");
  app.add_flag("--timed-adapter", options.TimedAdapter, "Play the LIRA-17 adapter: never answer, still record");
  app.add_flag("--line-time", options.EmulateLineTime, "Answer only after the bytes' time on a real line");
  app.add_option("--write-ms", options.WriteTimeMs, "Time the device takes to store a page before it answers")
      ->type_name("MS")
      ->check(CLI::Range(0u, 60000u));
  app.add_option("--answer-delay-ms", options.AnswerDelayMs,
                 "Time added to every answer, as a USB adapter's latency timer (16 on many adapters)")
      ->type_name("MS")
      ->check(CLI::Range(0u, 60000u));
  app.add_option("--fault", faults,
                 "REGION:PAGE:ATTEMPT=KIND[:ARG], repeatable, first match wins. REGION flash, eeprom, rbf or "
                 "version; PAGE the frame's page number and ATTEMPT (from 1) as N, N-M or *; KIND no-answer, "
                 "nak-checksum, nak-page, unknown[:CODE], damaged[:check|start], short[:N], late[:MS] (held until "
                 "the next request, or MS), delayed:MS[:CODE] (MS late whatever comes meanwhile; CODE answers that "
                 "code instead), noise[:HEX[:MS]] (the bytes HEX, default 00, just before the answer, MS late), "
                 "vanish (the device takes the request in, then closes the pty and ends, as an unplugged adapter). "
                 "Example: flash:1582:1-2=nak-checksum")
      ->type_name("FAULT");
  app.add_flag("--trace", trace, "Write each request to stderr as a record line without the page's bytes");
  app.add_flag("--stay", stay, "Keep serving after a restart request");
  app.add_option("--boards", options.Boards,
                 "Serve N boards one after the other on the same pty (a production line): after a board's restart "
                 "request, --board-gap-ms of silence, then a fresh device; with --record, board K's record goes to "
                 "FILE.K (default 1)")
      ->type_name("N")
      ->check(CLI::Range(1u, 100000u));
  app.add_option("--board-gap-ms", options.BoardGapMs,
                 "Silence between two boards of --boards, while nothing answers (default 0)")
      ->type_name("MS")
      ->check(CLI::Range(0u, 600000u));
  app.add_flag("--plug-cycle", plugCycle,
               "With --link: the link exists only while a board is there (a board bringing its own USB adapter): "
               "made when it comes, removed after its restart request");
  app.add_option("--timeout-s", timeoutS, "Give up after N seconds without a byte from the tool (exit 1)")
      ->type_name("N");
  app.add_option("--idle-gap-ms", options.IdleGapMs, "Quiet time that ends a resynchronisation (default 200)")
      ->type_name("MS")
      ->check(CLI::Range(1u, 60000u));

  try {
    app.parse(argc, argv);
    options.ProtocolVersion = static_cast<std::uint8_t>(protocolVersion);
    options.StayAfterRestart = stay;
    for (const auto& setting : pageSizes) ApplyPageSize(options, setting);
    for (const auto& fault : faults) options.Faults.push_back(vireo::devsim::ParseFault(fault));
    const vireo::devsim::DeviceModel servable(options);  // refuses what the device cannot serve
    if (plugCycle && linkPath.empty()) throw std::invalid_argument("--plug-cycle needs --link");
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : kExitBadCommandLine;
  } catch (const std::invalid_argument& e) {
    std::cerr << "vireo-devsim: " << e.what() << "\n";
    return kExitBadCommandLine;
  }

  // The signals are taken with sigtimedwait below; blocked before the thread
  // starts so that it inherits the mask and never receives them itself.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // With --plug-cycle the link follows the boards; the first one is made in
  // Start, before the path is printed.
  std::atomic<bool> linkFailed{false};
  vireo::devsim::Simulator* simulator = nullptr;
  if (plugCycle) {
    options.OnPresence = [&](bool present) {
      if (simulator == nullptr) return;
      if (!present) {
        RemoveLinkIfOurs(linkPath, simulator->SlavePath());
      } else if (!MakeLink(linkPath, simulator->SlavePath())) {
        linkFailed = true;
      }
    };
  }
  vireo::devsim::Simulator sim(options);
  simulator = &sim;
  try {
    sim.Start();
  } catch (const std::exception& e) {
    std::cerr << "vireo-devsim: " << e.what() << "\n";
    return kExitGaveUp;
  }
  if (linkFailed) return kExitGaveUp;
  // The link exists before the path is printed: a script that has read the
  // first line may use either at once.
  if (!plugCycle && !linkPath.empty() && !MakeLink(linkPath, sim.SlavePath())) return kExitGaveUp;
  std::cout << sim.SlavePath() << std::endl;

  int exitCode = 0;
  std::size_t traced = 0;
  const auto traceNew = [&] {
    if (!trace) return;
    // The last request may still be receiving its page; it is shown when done.
    auto requests = sim.RequestsFrom(traced);
    for (const auto& request : requests) {
      if (request.IsPageWrite && request.Result == vireo::devsim::Outcome::Incomplete &&
          &request == &requests.back() && sim.Serving())
        break;
      std::cerr << vireo::devsim::FormatRequest(request, false) << "\n";
      ++traced;
    }
  };
  for (;;) {
    const timespec tick{0, 100 * 1000 * 1000};
    const int signal = sigtimedwait(&signals, nullptr, &tick);
    traceNew();
    if (signal == SIGINT || signal == SIGTERM) break;
    if (!sim.Serving()) break;
    if (timeoutS != 0 && sim.IdleMs() >= std::uint64_t{timeoutS} * 1000) {
      std::cerr << "vireo-devsim: nothing received for " << timeoutS << " s, giving up\n";
      exitCode = kExitGaveUp;
      break;
    }
  }
  sim.Stop();
  traceNew();
  if (!linkPath.empty()) RemoveLinkIfOurs(linkPath, sim.SlavePath());
  if (const std::string error = sim.RecordFileError(); !error.empty()) {
    std::cerr << "vireo-devsim: " << error << "\n";
    exitCode = kExitGaveUp;
  }
  return exitCode;
}
