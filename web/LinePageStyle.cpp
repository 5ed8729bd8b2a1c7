/*
 * Returns the line page's whole stylesheet as a view of one string literal, so a call allocates
 * nothing and the view stays valid as long as the program runs. Class names choose the layout,
 * while the data-state and data-kind attributes choose the colours, which :root declares once as
 * variables. The rules for ordinary screens come first. The two media queries at the end rearrange
 * the same elements for wide and narrow screens, and must stay last, because a media query adds no
 * weight to a selector and wins over an equal rule by coming later.
 */
#include "web/LinePage.h"

namespace vireo::web {

// The station page's colours: a state is a word on a coloured band, the
// colour only repeating what the word says.
std::string_view LinePageStyle() {
  // The raw literal ends at the first closing parenthesis followed directly by a double quote, so
  // no rule may contain that pair. A band's state colours two places, the left border and the
  // state word, each by its own rule: a new state needs both. One without rules keeps the
  // --waiting grey that .band and .state set as their default, and an unlisted data-kind on a port
  // falls back in the same way. The link band has the failure colour by default, and the database
  // kind replaces it.
  return R"(:root {
  --ink: #f1f5f9; --dim: #94a3b8; --ground: #0b1220; --card: #17212f; --edge: #263244;
  --waiting: #475569; --running: #1d4ed8; --passed: #15803d; --failed: #b91c1c;
  --interrupted: #b45309; --problem: #c2410c; --ended: #334155; --old: #7e22ce;
}
* { box-sizing: border-box; }
html, body { margin: 0; background: var(--ground); color: var(--ink);
  font-family: "DejaVu Sans", "Segoe UI", Roboto, Helvetica, Arial, sans-serif; }
header { display: flex; flex-wrap: wrap; gap: 10px; padding: 12px 16px; background: #111a2a;
  border-bottom: 2px solid var(--edge); align-items: stretch; }
header > * { background: var(--card); border: 1px solid var(--edge); border-radius: 10px; padding: 8px 14px; }
.label { color: var(--dim); font-size: 13px; text-transform: uppercase; letter-spacing: .08em; }
.title { flex: 1 1 300px; min-width: 0; }
.span { font-size: 20px; font-weight: 600; overflow-wrap: anywhere; }
.facts { color: var(--dim); font-size: 14px; overflow-wrap: anywhere; }
.counter { min-width: 110px; text-align: center; }
.big { font-size: 34px; font-weight: 700; font-variant-numeric: tabular-nums; white-space: nowrap; }
.counter.passed .big { color: #4ade80; } .counter.failed .big { color: #f87171; }
.counter.interrupted .big { color: #fbbf24; }
.search { flex: 1 1 300px; }
.search .row { display: flex; gap: 6px; margin-top: 4px; }
.search input { flex: 1; min-width: 0; font-size: 18px; padding: 6px 8px; border-radius: 6px;
  border: 1px solid var(--edge); background: #0f1726; color: var(--ink); }
button { font-size: 16px; padding: 6px 14px; border-radius: 6px; border: 1px solid var(--edge);
  background: var(--running); color: var(--ink); cursor: pointer; }
.link { background: var(--failed); color: #fff; font-size: 20px; font-weight: 700; padding: 10px 16px;
  position: sticky; top: 0; z-index: 2; }
.link[data-kind="database"] { background: var(--problem); }
.found { margin: 12px 16px 0; background: var(--card); border: 1px solid var(--edge); border-radius: 10px;
  padding: 10px 14px; overflow-x: auto; }
.found-head { display: flex; justify-content: space-between; align-items: center; gap: 8px; font-size: 18px;
  font-weight: 600; margin-bottom: 6px; }
.found table { border-collapse: collapse; width: 100%; font-size: 15px; }
.found th, .found td { text-align: left; padding: 4px 8px; border-bottom: 1px solid var(--edge); white-space: nowrap; }
.found td.cause { white-space: normal; min-width: 12em; }
.outcome-passed { color: #4ade80; } .outcome-failed { color: #f87171; } .outcome-interrupted { color: #fbbf24; }
main { padding: 12px 16px 24px; display: grid; gap: 14px; }
.stations { display: grid; gap: 10px; }
.band { display: grid; grid-template-columns: minmax(220px, 1.4fr) repeat(4, minmax(90px, .5fr)) minmax(200px, 2fr);
  gap: 10px; align-items: center; background: var(--card); border: 1px solid var(--edge);
  border-left: 10px solid var(--waiting); border-radius: 10px; padding: 10px 14px; }
.band[data-state="running"] { border-left-color: var(--running); }
.band[data-state="ended"] { border-left-color: var(--ended); }
.band[data-state="not_reporting"] { border-left-color: var(--failed); }
.band[data-state="too_old"] { border-left-color: var(--old); }
.band .who { min-width: 0; }
.band .name { font-size: 22px; font-weight: 700; overflow-wrap: anywhere; }
.state { display: inline-block; font-size: 14px; font-weight: 700; letter-spacing: .06em; padding: 2px 8px;
  border-radius: 4px; background: var(--waiting); margin: 2px 0; }
.band[data-state="running"] .state { background: var(--running); }
.band[data-state="ended"] .state { background: var(--ended); }
.band[data-state="not_reporting"] .state { background: var(--failed); }
.band[data-state="too_old"] .state { background: var(--old); }
.num { text-align: center; }
.num .value { font-size: 26px; font-weight: 700; font-variant-numeric: tabular-nums; white-space: nowrap; }
.num.failed .value { color: #f87171; } .num.passed .value { color: #4ade80; }
.ports { display: flex; flex-wrap: wrap; gap: 6px; }
.port { background: var(--waiting); border-radius: 6px; padding: 4px 8px; font-size: 13px; min-width: 74px; }
.port .pname { font-weight: 700; overflow-wrap: anywhere; }
.port[data-kind="running"] { background: var(--running); } .port[data-kind="passed"] { background: var(--passed); }
.port[data-kind="failed"] { background: var(--failed); } .port[data-kind="problem"] { background: var(--problem); }
.port[data-kind="none"] { background: var(--ended); }
.charts { display: grid; grid-template-columns: repeat(2, minmax(0, 1fr)); gap: 14px; }
.chart { margin: 0; background: var(--card); border: 1px solid var(--edge); border-radius: 10px; padding: 10px 14px;
  min-width: 0; }
.chart.wide { grid-column: 1 / -1; }
.chart figcaption { font-size: 16px; font-weight: 600; margin-bottom: 6px; }
.chart svg { display: block; width: 100%; height: auto; }
.chart svg text { fill: var(--dim); font-size: 12px; }
.chart svg .value { fill: var(--ink); }
.chart svg .grid { stroke: var(--edge); stroke-width: 1; }
.port-charts { display: grid; grid-template-columns: repeat(auto-fill, minmax(300px, 1fr)); gap: 12px; }
.port-charts .station-name { font-size: 14px; font-weight: 600; overflow-wrap: anywhere; }
.none { color: var(--dim); font-size: 14px; padding: 8px 0; }
.legend { display: flex; flex-wrap: wrap; gap: 12px; font-size: 13px; color: var(--dim); margin-top: 4px; }
.legend i { display: inline-block; width: 12px; height: 12px; border-radius: 2px; margin-right: 4px; vertical-align: -1px; }
@media (min-width: 1400px) {
  .charts { grid-template-columns: repeat(3, minmax(0, 1fr)); }
  .chart.by-port { grid-column: auto; }
  .port-charts { grid-template-columns: minmax(0, 1fr); }
}
@media (max-width: 900px) {
  header { display: grid; grid-template-columns: repeat(3, minmax(0, 1fr)); gap: 6px; padding: 8px; }
  header > * { padding: 6px 8px; }
  .title, .search { grid-column: 1 / -1; }
  .counter { min-width: 0; }
  .counter .label { font-size: 11px; letter-spacing: .04em; }
  .big { font-size: 24px; }
  .span { font-size: 17px; }
  .band { grid-template-columns: repeat(4, minmax(0, 1fr)); }
  .band .who, .band .ports { grid-column: 1 / -1; }
  .num .value { font-size: 20px; }
  .charts { grid-template-columns: minmax(0, 1fr); }
  main { padding: 8px; }
  .found { margin: 8px 8px 0; }
}
)";
}

}  // namespace vireo::web
