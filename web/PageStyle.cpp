/*
 * Supplies the page's stylesheet as a view of one string literal, which lives as long as the
 * program, so nothing is built or copied per call and calls from several threads share no mutable
 * state. The rules hold no values of their own about the station: they select on attributes of the
 * body (data-link, data-target) and of each tile (data-shown, data-unacked, data-retrying). Sizes
 * take --cols, --k, --chars and --longest from the markup, with a fallback for each when it is
 * unset. Renaming a class, id, attribute or property here therefore needs the same change wherever
 * the markup is made.
 */
#include "web/PageFiles.h"

namespace vireo::web {

// Sized to be read across a room: the state of a tile is a word in capitals
// on a coloured band, the colour only repeating what the word says. On a
// screen wider than a phone the tiles fill it (an andon board) and their
// type grows with the tile (container units, --u); on a phone they are a
// column under a compact header, failed and running ports first. A lost
// station greys every tile, keeping what it last said.
std::string_view PageStyle() {
  // The raw literal ends at the first parenthesis followed by a double quote, so no rule may
  // contain that pair. --u is substituted as text, so its cqmin is measured by the tile's
  // descendants against the tile: 400 by 300 px inside gives 3 px. A state of 8 characters gets
  // min(39, 328 / 6.4 = 51.25) = 39 px; one of 16 gets 328 / 12.8 = 25.6 px and still fits. Phones
  // contain only the inline size, since a tile there takes its height from its content. The media
  // block stays last to override equally specific rules above.
  return R"(:root {
  --ink: #f1f5f9; --dim: #94a3b8; --ground: #0b1220; --card: #17212f; --edge: #263244;
  --waiting: #475569; --running: #1d4ed8; --passed: #15803d; --failed: #b91c1c;
  --interrupted: #b45309; --problem: #c2410c; --locked: #7e22ce; --ended: #334155; --warn: #d97706;
}
* { box-sizing: border-box; }
html, body { margin: 0; background: var(--ground); color: var(--ink);
  font-family: "DejaVu Sans", "Segoe UI", Roboto, Helvetica, Arial, sans-serif; }
body { display: flex; flex-direction: column; height: 100vh; }
#top { position: sticky; top: 0; z-index: 10; flex: 0 0 auto; }
header { display: flex; gap: .8vw; padding: .6vw 1vw; background: #111a2a; border-bottom: 2px solid var(--edge);
  align-items: stretch; }
header > div { background: var(--card); border: 1px solid var(--edge); border-radius: 10px; padding: .3vw .8vw; }
.who { flex: 1 1 auto; min-width: 0; display: flex; flex-direction: column; justify-content: center; }
.title { font-size: clamp(18px, 1.7vw, 46px); font-weight: bold; overflow-wrap: anywhere; line-height: 1.15; }
.file { color: var(--dim); font-weight: normal; font-size: .75em; }
.facts { color: var(--dim); font-size: clamp(13px, 1vw, 28px); margin-top: 2px; }
#shift, #clock, #updated { color: var(--ink); font-variant-numeric: tabular-nums; }
.facts.package { font-family: "DejaVu Sans Mono", Consolas, monospace; font-size: clamp(11px, .75vw, 20px); }
.facts span:empty { display: none; }
.label { color: var(--dim); font-size: clamp(11px, .75vw, 22px); text-transform: uppercase; letter-spacing: .06em;
  white-space: nowrap; }
.counter { flex: 0 0 auto; min-width: 5.2vw; text-align: center; display: flex; flex-direction: column; justify-content: center; }
.big { font-size: clamp(20px, 2.5vw, 72px); font-weight: bold; line-height: 1.05; font-variant-numeric: tabular-nums;
  white-space: nowrap; }
.counter.passed .big { color: #4ade80; }
.counter.failed .big { color: #f87171; }
.counter.interrupted .big { color: #fbbf24; }
.label .short { display: none; }
body:not([data-target="1"]) .counter.target { display: none; }
.link { padding: 2px 1vw; font-size: clamp(13px, .9vw, 24px); font-weight: bold; color: var(--dim); background: #111a2a; }
body[data-link="live"] .link { color: #4ade80; }
body[data-link="lost"] .link { background: #b91c1c; color: #fff; font-size: clamp(20px, 2.3vw, 64px);
  padding: .4em 1vw; text-align: center; border-bottom: 3px solid #fecaca; }
body[data-link="ended"] .link { background: #334155; color: #fff; font-size: clamp(16px, 1.4vw, 40px); padding: .3em 1vw; }
body[data-link="lost"] #warnings, body[data-link="lost"] main, body[data-link="lost"] footer,
body[data-link="lost"] header > div { filter: grayscale(1) brightness(.65); }
body[data-link="lost"] #clock, body[data-link="lost"] .left { display: none; }
#warnings { display: flex; flex-wrap: wrap; gap: .8vw; padding: .6vw 1vw 0; flex: 0 0 auto; }
#warnings:empty { display: none; }
.warning { flex: 1 1 22vw; min-width: 0; background: #2b1d0a; border: 1px solid var(--warn); border-left: .6vw solid var(--warn);
  border-radius: 10px; padding: .4vw .8vw; font-size: clamp(15px, 1.25vw, 36px); }
.warning .what { font-weight: bold; color: #fcd34d; letter-spacing: .04em; }
.warning .text { overflow-wrap: anywhere; }
main { flex: 1 1 0; min-height: 0; overflow: auto; display: grid; gap: .8vw; padding: .8vw 1vw;
  grid-template-columns: repeat(var(--cols, 3), minmax(0, 1fr)); grid-auto-rows: minmax(150px, 1fr); }
.tile { --u: 1cqmin; container-type: size; background: var(--card); border: 1px solid var(--edge); border-radius: 12px;
  overflow: hidden; display: flex; flex-direction: column; cursor: default; }
.band { flex: 0 0 auto; display: flex; flex-wrap: nowrap; align-items: center; gap: 0 calc(var(--u) * 2.5);
  padding: calc(var(--k, 1) * var(--u) * 2.2) calc(var(--u) * 3); background: var(--waiting); }
.symbol { font-size: calc(var(--k, 1) * var(--u) * 12); line-height: 1; }
.state { font-size: min(calc(var(--k, 1) * var(--u) * 13), calc((100cqi - var(--u) * 24) / (var(--chars, 8) * 0.8))); font-weight: bold; letter-spacing: .03em; line-height: 1.05;
  white-space: nowrap; flex: 0 1 auto; min-width: 0; overflow: hidden; text-overflow: ellipsis; }
.board { flex: 0 0 auto; margin-left: auto; font-size: calc(var(--k, 1) * var(--u) * 7); font-weight: bold; white-space: nowrap; }
.tile[data-shown="running"] .band { background: var(--running); }
.tile[data-shown="passed"] .band { background: var(--passed); }
.tile[data-shown="failed"] .band { background: var(--failed); }
.tile[data-shown="interrupted"] .band { background: var(--interrupted); }
.tile[data-shown="open_problem"] .band { background: var(--problem); }
.tile[data-shown="lock_refused"] .band { background: var(--locked); }
.tile[data-shown="ended"] .band { background: var(--ended); }
.tile.alarm .band { animation: alarm .5s steps(1) 8; }
@keyframes alarm { 50% { background: #fef2f2; color: #7f1d1d; } }
.body { flex: 1 1 auto; min-height: 0; overflow: hidden; display: flex; flex-direction: column;
  gap: calc(var(--k, 1) * var(--u) * 1.5); padding: calc(var(--u) * 2) calc(var(--u) * 3) calc(var(--u) * 2.5); }
.name { font-family: "DejaVu Sans Mono", Consolas, monospace; font-weight: bold; line-height: 1.15;
  overflow-wrap: normal; word-break: normal; hyphens: none;
  font-size: min(calc(var(--k, 1) * var(--u) * 9), calc((100cqi - var(--u) * 6) / (var(--longest, 1) * 0.62))); }
.detail { font-size: calc(var(--k, 1) * var(--u) * 7.5); line-height: 1.2; overflow-wrap: anywhere; }
.tile[data-retrying="1"] .detail { color: #fcd34d; font-weight: bold; }
.bar { flex: 0 0 auto; height: calc(var(--k, 1) * var(--u) * 3.5); background: #0f172a; border: 1px solid var(--edge);
  border-radius: 99px; overflow: hidden; }
.bar > div { height: 100%; width: 0; background: #60a5fa; }
.tile:not([data-shown="running"]) .bar { display: none; }
.cause { font-size: calc(var(--k, 1) * var(--u) * 7); line-height: 1.2; font-weight: bold; color: #fee2e2;
  background: #450a0a; border-left: calc(var(--u) * 1.2) solid #ef4444; padding: calc(var(--u) * 1) calc(var(--u) * 2);
  overflow-wrap: anywhere; }
.tile[data-unacked="1"]:not([data-shown="failed"]) .cause { outline: 2px solid #ef4444; }
.fixture { font-size: calc(var(--k, 1) * var(--u) * 7); line-height: 1.2; font-weight: bold; color: #1c1917;
  background: #fbbf24; padding: calc(var(--u) * 1) calc(var(--u) * 2); border-radius: 6px; }
.cause:empty, .fixture:empty, .note:empty { display: none; }
.foot { margin-top: auto; display: flex; flex-wrap: wrap; align-items: center; gap: calc(var(--u) * 1.5) calc(var(--u) * 3); }
.history { display: flex; gap: calc(var(--u) * .8); }
.history:empty { display: none; }
.mark { width: calc(var(--k, 1) * var(--u) * 4.8); height: calc(var(--k, 1) * var(--u) * 4.8); border-radius: 3px;
  background: var(--waiting); cursor: pointer; }
.mark[data-end="passed"] { background: #22c55e; }
.mark[data-end="failed"] { background: #ef4444; }
.mark[data-end="interrupted"] { background: #f59e0b; }
.counts { font-size: calc(var(--k, 1) * var(--u) * 6); color: #cbd5e1; font-variant-numeric: tabular-nums; }
.note { font-size: calc(var(--k, 1) * var(--u) * 4.5); color: var(--dim); overflow-wrap: anywhere; }
footer { flex: 0 0 auto; display: flex; flex-wrap: wrap; gap: .3vw 1.5vw; align-items: baseline; color: var(--dim);
  font-size: clamp(12px, .7vw, 18px); padding: 0 1vw .5vw; }
#pareto { color: var(--ink); font-weight: bold; font-size: clamp(15px, 1.4vw, 40px); flex: 1 1 100%; }
#pareto:empty { display: none; }
@media (max-width: 600px) {
  body { height: auto; min-height: 100vh; }
  header { display: grid; grid-template-columns: repeat(6, minmax(0, 1fr)); gap: 4px; padding: 4px; }
  header > div { padding: 2px 3px; border-radius: 6px; min-width: 0; }
  header .who { grid-column: 1 / -1; }
  body[data-target="1"] header { grid-template-columns: repeat(4, minmax(0, 1fr)); }
  .title { font-size: 17px; }
  .facts { font-size: 12px; margin-top: 0; }
  .facts.package { display: none; }
  .label { font-size: 10px; letter-spacing: 0; overflow: hidden; text-overflow: clip; }
  body:not([data-target="1"]) .label .long { display: none; }
  body:not([data-target="1"]) .label .short { display: inline; }
  .big { font-size: 20px; }
  .counter { min-width: 0; }
  body[data-link="lost"] .link { font-size: 18px; }
  main { flex: 0 0 auto; display: flex; flex-direction: column; overflow: visible; padding: 8px; gap: 8px; }
  .tile { --u: .6cqi; container-type: inline-size; flex: 0 0 auto; }
  .tile[data-unacked="1"], .tile[data-shown="failed"] { order: -2; }
  .tile[data-shown="running"] { order: -1; }
  .body { overflow: visible; }
  #warnings { padding: 8px 8px 0; gap: 8px; }
  .warning { flex-basis: 100%; font-size: 15px; border-left-width: 6px; padding: 4px 8px; }
  footer { padding: 0 8px 8px; }
}
)";
}

}  // namespace vireo::web
