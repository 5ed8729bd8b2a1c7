#include "cli/PortDiagnostics.h"

namespace vireo::cli {

void PrintPortFailure(const vireo::TCOMSocket& port, std::ostream& err) {
  const SerialError& error = port.LastError();
  if (!error.Failed()) return;
  if (error.Kind == SerialFailure::InvalidName) {
    // The refused name is the one given; the socket's own name still holds
    // its last accepted number (or none, COM0), which would mislead.
    err << "vireo-boot: \"" << error.Device << "\" is not a port name\n";
  } else {
    err << "vireo-boot: port " << port.PortName() << ": " << error.Describe() << "\n";
  }
  const std::string hint = error.Hint();
  if (!hint.empty()) err << "hint: " << hint << "\n";
}

}  // namespace vireo::cli
