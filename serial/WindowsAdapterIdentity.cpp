// The adapter behind a port on Windows: the registry's serial-port map names
// the driver's device only, so the USB identity is left empty.

#include "serial/AdapterIdentity.h"

namespace vireo {

AdapterIdentity IdentifyAdapter(const std::string&) { return {}; }

}  // namespace vireo
