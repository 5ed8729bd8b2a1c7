#include <string>

#include "web/PageFiles.h"

namespace vireo::web {

namespace {

// How the station's system parts a file's name into folders (the script
// shows the file's own name).
#ifdef _WIN32
constexpr const char* kFolders = "windows";
#else
constexpr const char* kFolders = "posix";
#endif

}  // namespace

std::string PageHtml(std::string_view query) {
  const std::string q(query);
  return R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Vireo station</title>
<link rel="stylesheet" href="page.css)" + q + R"(">
<script src="page.js)" + q + R"(" defer></script>
</head>
<body data-updates="0" data-link="connecting" data-folders=")" + std::string(kFolders) + R"(">
<header id="station">
  <div class="package">
    <div class="label">Package</div>
    <div id="file" class="file">&#8230;</div>
    <div class="facts"><span id="sha256"></span> <span id="device"></span> <span id="command"></span></div>
    <div id="signer" class="facts"></div>
    <div id="records-waiting" class="facts"></div>
  </div>
  <div class="counter passed"><div class="label">Passed</div><div id="passed" class="big">0</div></div>
  <div class="counter failed"><div class="label">Failed</div><div id="failed" class="big">0</div></div>
  <div class="counter"><div class="label">Yield</div><div id="yield" class="big">&#8212;</div></div>
  <div class="counter"><div class="label">Boards/h</div><div id="rate" class="big">&#8212;</div></div>
  <div class="shift">
    <div class="label">Operator</div><div id="operator" class="value">&#8212;</div>
    <div class="label">Shift</div><div id="shift" class="value">0:00</div>
  </div>
</header>
<div id="link" class="link" role="status">Connecting to the station&#8230;</div>
<main id="ports"></main>
<footer><span id="updates">0 updates</span> &#183; Vireo Boot Loader station page</footer>
<noscript>This page needs JavaScript to show the station; /status gives the same as JSON.</noscript>
</body>
</html>
)";
}

}  // namespace vireo::web
