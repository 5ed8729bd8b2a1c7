#pragma once

// The station's live page is served by the page server (web/PageServer.h).

#include "web/PageServer.h"

namespace vireo::web {

using StationPageServer = PageServer;

}  // namespace vireo::web
