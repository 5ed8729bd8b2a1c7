#include "station/PortDiagnostics.h"

#include "serial/PortDiagnosis.h"

namespace vireo::station {

void PrintPortFailure(const vireo::TCOMSocket& port, std::ostream& err, bool nothingAnswered) {
  const SerialError& error = port.LastError();
  if (!error.Failed() && !nothingAnswered) return;
  // The refused name is the one given; the socket's own name still holds its
  // last accepted number (or none, COM0), which would mislead.
  const std::string name = error.Kind == SerialFailure::InvalidName ? error.Device : port.PortName();
  const std::vector<std::string> lines =
      error.Kind == SerialFailure::InvalidName ? ExplainPortFailure(error, PortFacts{}) : ExplainPortFailure(error, GatherPortFacts(name));
  if (!error.Failed()) {
    if (lines.empty()) return;
    err << "vireo-boot: port " << name << ": the device did not answer\n";
  } else if (error.Kind == SerialFailure::InvalidName) {
    err << "vireo-boot: \"" << error.Device << "\" is not a port name\n";
  } else {
    err << "vireo-boot: port " << name << ": " << error.Describe() << "\n";
  }
  for (const std::string& line : lines) err << line << "\n";
}

void PrintSlowAnswers(const std::string& portName, const AnswerDelays& answersWithoutWork,
                      const AnswerDelays& allAnswers, std::ostream& err) {
  // One watch for the process: a run on many ports, or a station's shift.
  static SlowAdapterWatch watch;
  const std::optional<std::uint32_t> medianUs = watch.Note(portName, answersWithoutWork, allAnswers);
  if (!medianUs) return;
  const PortFacts facts = NamedPortFacts(portName);
  const std::string hint = SlowAnswerHint(facts.System, facts.Device.empty() ? portName : facts.Device, *medianUs);
  if (!hint.empty()) err << hint << "\n";
}

}  // namespace vireo::station
