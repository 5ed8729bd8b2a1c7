#pragma once

// The vireo-boot program under test (VIREO_BOOT, the path the build gives),
// for the end-to-end suites.

#include <string>
#include <vector>

#include "support/RunProgram.h"

namespace vireo::test {

// Runs vireo-boot with `args` to its end: its exit status and its output.
inline ProgramRun VireoBoot(const std::vector<std::string>& args) { return RunProgram(VIREO_BOOT, args); }

}  // namespace vireo::test
