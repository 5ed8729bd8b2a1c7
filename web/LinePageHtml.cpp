/*
 * Gives the browser the fixed frame of the page: counters, search form, result table's place,
 * station bands and charts, all empty or zero. It is the same for each request except for the
 * query, which is added to the addresses of the style sheet and the script.
 */
#include <string>

#include "web/LinePage.h"

namespace vireo::web {

// The line's page: its parts are filled by the script (web/LinePageScript.cpp)
// from each document of /events; nothing of a station is in the HTML itself.
std::string LinePageHtml(std::string_view query) {
  // A string of its own, because a string_view cannot be joined to a literal with +.
  const std::string q(query);
  // The query goes behind both file names as it stands, so it must bring its own '?' or be empty.
  // `defer` runs the script only once the body is parsed, which it needs because it looks up
  // elements by id as soon as it starts. The ids are a contract with that script: without
  // "passed", for example, showTotals would throw, and as the caller swallows the error the page
  // would just stop updating. The search field's maxlength of 200 equals the longest lookup that
  // LinePageSource::Route takes.
  return R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Vireo line</title>
<link rel="stylesheet" href="page.css)" + q + R"(">
<script src="page.js)" + q + R"(" defer></script>
</head>
<body data-updates="0" data-link="connecting">
<header id="line">
  <div class="title">
    <div class="label">Line</div>
    <div id="span" class="span">&#8230;</div>
    <div id="updated" class="facts"></div>
  </div>
  <div class="counter passed"><div class="label">Passed</div><div id="passed" class="big">0</div></div>
  <div class="counter failed"><div class="label">Failed</div><div id="failed" class="big">0</div></div>
  <div class="counter interrupted"><div class="label">Interrupted</div><div id="interrupted" class="big">0</div></div>
  <div class="counter"><div class="label">Yield</div><div id="yield" class="big">&#8211;</div></div>
  <div class="counter"><div class="label">Stations</div><div id="count" class="big">0</div></div>
  <form id="search" class="search" autocomplete="off">
    <label class="label" for="query">Find a board</label>
    <div class="row"><input id="query" type="search" placeholder="Serial number or record id" maxlength="200"><button type="submit">Find</button></div>
  </form>
</header>
<div id="link" class="link" hidden></div>
<section id="found" class="found" hidden>
  <div class="found-head"><span id="found-title"></span><button id="found-close" type="button">Close</button></div>
  <div id="found-body"></div>
</section>
<main>
  <section id="stations" class="stations" aria-label="Stations"></section>
  <section class="charts">
    <figure class="chart wide"><figcaption>Boards per hour</figcaption><svg id="chart-hours" role="img" aria-label="Boards per hour of each station"></svg></figure>
    <figure class="chart"><figcaption>Yield per station</figcaption><svg id="chart-yield" role="img" aria-label="Yield of each station"></svg></figure>
    <figure class="chart"><figcaption>Failures by cause</figcaption><svg id="chart-causes" role="img" aria-label="Failures by cause, most first"></svg></figure>
    <figure class="chart wide by-port"><figcaption>Failures per port</figcaption><div id="chart-ports" class="port-charts"></div></figure>
  </section>
</main>
</body>
</html>
)";
}

}  // namespace vireo::web
