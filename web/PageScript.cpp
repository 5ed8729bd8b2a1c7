#include "web/PageFiles.h"

namespace vireo::web {

// Builds the page from each view that /events sends. Every text of the
// station (file, port names, log lines, operator) goes in with textContent:
// the page never makes HTML from data.
std::string_view PageScript() {
  return R"JS('use strict';
(function () {
  const token = new URLSearchParams(location.search).get('token');
  const query = token ? '?token=' + encodeURIComponent(token) : '';
  let updates = 0;
  let last = null;          // the last view
  let receivedAt = 0;       // when it came (ms, this page's clock)
  const tiles = [];

  const $ = (id) => document.getElementById(id);
  function put(element, text) { if (element.textContent !== text) element.textContent = text; }
  function make(tag, className, parent) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (parent) parent.appendChild(e);
    return e;
  }
  function span(seconds) {
    const whole = Math.max(0, Math.ceil(seconds));
    const h = Math.floor(whole / 3600), m = Math.floor(whole / 60) % 60, s = whole % 60;
    const mm = h > 0 ? String(m).padStart(2, '0') : String(m);
    return (h > 0 ? h + ':' : '') + mm + ':' + String(s).padStart(2, '0');
  }
  // A file's name without its folder: '\\' parts folders only where the
  // station runs on Windows (the page says which); on Linux it is a
  // character of the name like any other.
  const separators = document.body.dataset.folders === 'windows' ? /[\\/]/ : /\//;
  function baseName(path) { return path.split(separators).pop(); }

  // The state a tile shows: a word, a symbol and a colour (by data-shown).
  function shown(port) {
    switch (port.state) {
      case 'running': return ['running', '\u25B6', 'RUNNING'];
      case 'leaving':
        if (port.last_end === 'passed') return ['passed', '\u2714', 'PASSED'];
        if (port.last_end === 'failed') return ['failed', '\u2716', 'FAILED'];
        return ['interrupted', '\u25A0', 'INTERRUPTED'];
      case 'lock_refused': return ['lock_refused', '\u26A0', 'PORT LOCKED'];
      case 'open_problem': return ['open_problem', '\u26A0', 'CANNOT OPEN'];
      case 'ended': return ['ended', '\u25CF', 'ENDED'];
      default: return ['waiting', '\u2026', 'WAITING'];
    }
  }

  function detail(port) {
    switch (port.state) {
      case 'running':
        if (port.problem) return port.problem.charAt(0).toUpperCase() + port.problem.slice(1);
        if (port.pages <= 0) return 'Connecting\u2026';
        return port.region + ': page ' + port.page + ' of ' + port.pages +
          (port.seconds_left !== null ? ' \u00B7 ' + span(port.seconds_left) + ' left' : '');
      case 'leaving':
        if (port.problem) return port.problem.charAt(0).toUpperCase() + port.problem.slice(1);
        return 'Waiting for the board to leave' + (port.leave_needs ? ' (needs ' + port.leave_needs + ')' : '') +
          ' \u00B7 ' + span(Math.floor(port.leave_waited));
      case 'lock_refused': return 'Waiting for its run lock: ' + port.problem;
      case 'open_problem': return 'The port cannot be opened: ' + port.problem;
      case 'ended': return port.last_end ? 'Last board ' + port.last_end : 'No board';
      default:
        return 'Waiting for a board' + (port.last_end ? ' \u00B7 last board ' + port.last_end : '');
    }
  }

  function tile(i) {
    if (tiles[i]) return tiles[i];
    const t = { root: make('section', 'tile', $('ports')) };
    const band = make('div', 'band', t.root);
    t.symbol = make('span', 'symbol', band);
    t.symbol.setAttribute('aria-hidden', 'true');
    t.state = make('span', 'state', band);
    const body = make('div', 'body', t.root);
    const nameRow = make('div', 'name-row', body);
    t.name = make('span', 'name', nameRow);
    t.board = make('span', 'board', nameRow);
    t.detail = make('div', 'detail', body);
    t.bar = make('div', 'bar', body);
    t.fill = make('div', '', t.bar);
    t.line = make('div', 'line', body);
    t.counts = make('div', 'counts', body);
    tiles[i] = t;
    return t;
  }

  function showPort(i, port) {
    const t = tile(i);
    const [key, symbol, word] = shown(port);
    t.root.dataset.shown = key;
    t.root.dataset.state = port.state;
    put(t.symbol, symbol);
    put(t.state, word);
    put(t.name, port.name);
    put(t.board, port.board > 0 ? 'Board ' + port.board : 'No board yet');
    put(t.detail, detail(port));
    const share = port.state === 'running' && port.pages > 0 ? Math.min(100, 100 * port.page / port.pages) : 0;
    t.fill.style.width = share.toFixed(1) + '%';
    put(t.line, port.last_end === 'failed' && port.state !== 'running' ? port.last_line : '');
    put(t.counts, port.passed + ' passed \u00B7 ' + port.failed + ' failed' +
      (port.interrupted > 0 ? ' \u00B7 ' + port.interrupted + ' interrupted' : ''));
  }

  function showShift() {
    if (!last) return;
    const seconds = last.ended ? last.seconds : last.seconds + (Date.now() - receivedAt) / 1000;
    put($('shift'), span(Math.floor(seconds)));
  }

  function show(view) {
    last = view;
    receivedAt = Date.now();
    const file = baseName(view.file);
    put($('file'), file);
    document.title = (view.failed > 0 ? view.failed + ' failed \u00B7 ' : '') + file + ' \u00B7 Vireo station';
    put($('sha256'), view.sha256 ? 'SHA-256 ' + view.sha256.slice(0, 12) + '\u2026' : '');
    put($('device'), view.device_id !== null ? '\u00B7 device ' + view.device_id : '');
    put($('command'), '\u00B7 ' + view.command);
    put($('signer'), view.signature_key_id ? 'Signed by key ' + view.signature_key_id + ' \u00B7 \u201C' +
        view.signature_comment + '\u201D' : '');
    put($('records-waiting'), view.records_waiting ? view.records_waiting + ' record' +
        (view.records_waiting === 1 ? '' : 's') + ' waiting for the database' : '');
    put($('passed'), String(view.passed));
    put($('failed'), String(view.failed));
    put($('yield'), view.yield_percent !== null ? view.yield_percent.toFixed(1) + '%' : '\u2014');
    put($('rate'), view.boards_per_hour !== null ? view.boards_per_hour.toFixed(0) : '\u2014');
    put($('operator'), view.operator || '\u2014');
    view.ports.forEach((port, i) => showPort(i, port));
    while (tiles.length > view.ports.length) tiles.pop().root.remove();
    showShift();
  }

  function link(state, text) {
    document.body.dataset.link = state;
    put($('link'), text);
  }

  const events = new EventSource('events' + query);
  events.onopen = () => link('live', '\u25CF Live');
  events.onmessage = (message) => {
    let view;
    try { view = JSON.parse(message.data); } catch (e) { return; }
    show(view);
    updates += 1;
    document.body.dataset.updates = String(updates);
    put($('updates'), updates + (updates === 1 ? ' update' : ' updates'));
    if (view.ended) link('ended', 'The station has ended: this is its last state.');
    else link('live', '\u25CF Live');
  };
  events.onerror = () => {
    if (last && last.ended) link('ended', 'The station has ended: this is its last state. Waiting for it to start again\u2026');
    else link('lost', 'Connection to the station lost: trying again\u2026 (the counts shown may be old)');
  };
  setInterval(showShift, 1000);
})();
)JS";
}

}  // namespace vireo::web
