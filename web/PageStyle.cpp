/*
 * Holds the page's whole style sheet as one constant text. The shared colours are custom
 * properties on :root, which the later rules refer to by name. State comes from the script, which
 * sets data-shown on each tile and data-link on the body; attribute selectors turn these into the
 * colours of the band and the link line. Those values must be spelled as the script spells them,
 * since a mismatch raises no error and only leaves the default look. The band's default is the
 * waiting colour, which is why "waiting" has no selector of its own.
 */
#include "web/PageFiles.h"

namespace vireo::web {

// Sized to be read across a room: the state of a tile is a word in capitals
// on a coloured band, the colour only repeating what the word says.
std::string_view PageStyle() {
  // A bar that is not running is hidden with `visibility`, so it keeps its space and the tile does
  // not jump when a run starts; an empty .line takes no space at all. Columns are at least 400px
  // wide: 1200px of room fits two of 592px with a 16px gap, as three would need 1232px.
  // `auto-fill` keeps unused columns, so a lone tile does not stretch across a wide screen. Under
  // 600px a single column replaces that minimum, which could overflow. The @media block must stay
  // last, because its selectors weigh the same as the earlier ones and win only by order.
  return R"(:root {
  --ink: #f1f5f9; --dim: #94a3b8; --ground: #0b1220; --card: #17212f; --edge: #263244;
  --waiting: #475569; --running: #1d4ed8; --passed: #15803d; --failed: #b91c1c;
  --interrupted: #b45309; --problem: #c2410c; --locked: #7e22ce; --ended: #334155;
}
* { box-sizing: border-box; }
html, body { margin: 0; background: var(--ground); color: var(--ink);
  font-family: "DejaVu Sans", "Segoe UI", Roboto, Helvetica, Arial, sans-serif; }
header { display: flex; flex-wrap: wrap; gap: 12px; padding: 16px 20px; background: #111a2a;
  border-bottom: 2px solid var(--edge); align-items: stretch; }
header > div { background: var(--card); border: 1px solid var(--edge); border-radius: 10px; padding: 10px 16px; }
.label { color: var(--dim); font-size: 14px; text-transform: uppercase; letter-spacing: .08em; }
.package { flex: 1 1 340px; min-width: 0; }
.file { font-size: 28px; font-weight: bold; overflow-wrap: anywhere; }
.facts { color: var(--dim); font-size: 16px; margin-top: 4px; font-family: "DejaVu Sans Mono", Consolas, monospace; }
.facts span:empty { display: none; }
.counter { flex: 0 0 auto; min-width: 130px; text-align: center; }
.big { font-size: 44px; font-weight: bold; line-height: 1.1; font-variant-numeric: tabular-nums; }
.counter.passed .big { color: #4ade80; }
.counter.failed .big { color: #f87171; }
.shift { display: grid; grid-template-columns: auto auto; gap: 2px 14px; align-items: baseline; flex: 0 0 auto; }
.shift .value { font-size: 22px; font-weight: bold; font-variant-numeric: tabular-nums; overflow-wrap: anywhere; }
.link { margin: 12px 20px 0; padding: 10px 16px; border-radius: 8px; font-size: 18px; font-weight: bold;
  background: #1e293b; color: var(--dim); }
body[data-link="live"] .link { background: transparent; color: #4ade80; padding-top: 0; padding-bottom: 0; }
body[data-link="lost"] .link { background: #7f1d1d; color: #fff; }
body[data-link="ended"] .link { background: #334155; color: #fff; }
main { display: grid; grid-template-columns: repeat(auto-fill, minmax(400px, 1fr)); gap: 16px; padding: 16px 20px; }
.tile { background: var(--card); border: 1px solid var(--edge); border-radius: 12px; overflow: hidden;
  display: flex; flex-direction: column; }
.band { display: flex; align-items: center; gap: 14px; padding: 12px 18px; background: var(--waiting); }
.symbol { font-size: 40px; line-height: 1; width: 44px; text-align: center; }
.state { font-size: 36px; font-weight: bold; letter-spacing: .04em; }
.tile[data-shown="running"] .band { background: var(--running); }
.tile[data-shown="passed"] .band { background: var(--passed); }
.tile[data-shown="failed"] .band { background: var(--failed); }
.tile[data-shown="interrupted"] .band { background: var(--interrupted); }
.tile[data-shown="open_problem"] .band { background: var(--problem); }
.tile[data-shown="lock_refused"] .band { background: var(--locked); }
.tile[data-shown="ended"] .band { background: var(--ended); }
.body { padding: 14px 18px 18px; display: flex; flex-direction: column; gap: 8px; }
.name-row { display: flex; justify-content: space-between; gap: 12px; align-items: baseline; }
.name { font-size: 26px; font-weight: bold; font-family: "DejaVu Sans Mono", Consolas, monospace; overflow-wrap: anywhere; }
.board { font-size: 20px; color: var(--dim); white-space: nowrap; }
.detail { font-size: 20px; min-height: 1.3em; overflow-wrap: anywhere; }
.bar { height: 22px; background: #0f172a; border: 1px solid var(--edge); border-radius: 11px; overflow: hidden; }
.bar > div { height: 100%; width: 0; background: #60a5fa; transition: width .3s; }
.tile:not([data-shown="running"]) .bar { visibility: hidden; }
.line { font-size: 18px; color: #fecaca; font-family: "DejaVu Sans Mono", Consolas, monospace; overflow-wrap: anywhere;
  background: #2a1215; border-left: 4px solid var(--failed); padding: 6px 10px; }
.line:empty { display: none; }
.counts { font-size: 18px; color: var(--dim); }
footer { color: var(--dim); font-size: 14px; padding: 8px 20px 20px; }
@media (max-width: 600px) {
  header { padding: 10px; gap: 8px; }
  header > div { padding: 8px 10px; }
  .counter { min-width: 0; flex: 1 1 40%; }
  .shift { flex: 1 1 100%; }
  .big { font-size: 32px; }
  .file { font-size: 22px; }
  main { grid-template-columns: 1fr; padding: 10px; gap: 10px; }
  .link { margin: 10px 10px 0; }
  .state { font-size: 28px; }
}
)";
}

}  // namespace vireo::web
