/*
 * Builds the station page as a new string on each call: a skeleton of elements with ids, which the
 * script fills in later. What varies is the query, added to the addresses of the stylesheet and
 * the script, and the folder word, fixed when the program is built. The ids and data attributes
 * are what the script looks up, so both sides must change together.
 */
#include <string>

#include "web/PageFiles.h"

namespace vireo::web {

namespace {

// How the station's system parts a file's name into folders (the script
// shows the file's own name).
#ifdef _WIN32
constexpr const char* kFolders = "windows";
#else
// The script compares this word with "windows" exactly, and any other word leaves '/' as the one
// separator: jobs\a.hex stays whole here, but shows as a.hex on Windows.
constexpr const char* kFolders = "posix";
#endif

}  // namespace

// The header and the link's band stay at the top of the screen however far
// a phone is scrolled: a lost station is said on every screen.
std::string PageHtml(std::string_view query) {
  // A std::string, because operator+ does not join a literal to a string_view.
  const std::string q(query);
  // The literal closes and reopens around each inserted value. defer runs the script after the
  // whole body is parsed, so its lookups by id find their elements. data-link starts as
  // "connecting", and the script's clock stays still until that becomes "live".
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
<div id="top">
<header id="station">
  <div class="who">
    <div class="title"><span id="station-name" class="station-name">&#8230;</span> <span id="file" class="file"></span></div>
    <div class="facts"><span id="shift"></span> <span id="operator"></span> <span id="clock"></span> <span id="updated"></span></div>
    <div class="facts package"><span id="sha256"></span> <span id="device"></span> <span id="command"></span> <span id="signer"></span></div>
  </div>
  <div class="counter passed"><div class="label">Passed</div><div id="passed" class="big">0</div></div>
  <div class="counter failed"><div class="label">Failed</div><div id="failed" class="big">0</div></div>
  <div class="counter interrupted"><div class="label"><span class="long">Interrupted</span><span class="short">Interr.</span></div><div id="interrupted" class="big">0</div></div>
  <div class="counter"><div class="label">Total</div><div id="total" class="big">0</div></div>
  <div class="counter"><div class="label">Yield</div><div id="yield" class="big">&#8212;</div></div>
  <div class="counter"><div class="label">Boards/h</div><div id="rate" class="big">&#8212;</div></div>
  <div class="counter target"><div class="label">Left</div><div id="left" class="big">&#8212;</div></div>
  <div class="counter target"><div class="label">Done in</div><div id="finish" class="big">&#8212;</div></div>
</header>
<div id="link" class="link" role="status">Connecting to the station&#8230;</div>
</div>
<section id="warnings" aria-label="Warnings"></section>
<main id="ports"></main>
<footer><span id="pareto"></span><span id="updates">0 updates</span><span>Vireo Boot Loader station page &#183; a click on a tile or any key acknowledges its failure</span></footer>
<noscript>This page needs JavaScript to show the station; /status gives the same as JSON.</noscript>
</body>
</html>
)";
}

}  // namespace vireo::web
