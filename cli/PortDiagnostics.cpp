#include "cli/PortDiagnostics.h"

namespace vireo::cli {

void PrintPortFailure(const vireo::TCOMSocket& port, std::ostream& err) {
  const SerialError& error = port.LastError();
  if (!error.Failed()) return;
  err << "vireo-boot: port " << port.PortName() << ": " << error.Describe() << "\n";
  const std::string hint = error.Hint();
  if (!hint.empty()) err << "hint: " << hint << "\n";
}

}  // namespace vireo::cli
