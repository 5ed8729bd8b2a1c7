/*
 * Holds the browser's half of the line's page as one constant string. A message from the event
 * stream goes through render, which redraws the totals, bands and charts from nothing and keeps
 * the view in `last`; a resize draws that view again. A search runs beside this, with its own
 * request to /records and its own table. Both the stream and render write to the band "link", and
 * its dataset.kind says who owns it, so an opened stream clears only its own message and a good
 * database state only the database's.
 */
#include "web/LinePage.h"

namespace vireo::web {

// Builds the line's page from each document that /events sends, and draws
// its charts as SVG of its own (no library). Every text of a station (its
// name, file, operator, port names, causes, a record's fields) goes in with
// textContent or createTextNode: the page never makes HTML from data.
std::string_view LinePageScript() {
  return R"JS('use strict';
(function () {
  const token = new URLSearchParams(location.search).get('token');
  const query = token ? '?token=' + encodeURIComponent(token) : '';
  const SVG = 'http://www.w3.org/2000/svg';
  const colours = ['#60a5fa', '#f472b6', '#34d399', '#fbbf24', '#a78bfa', '#f87171', '#22d3ee', '#a3e635',
                   '#fb923c', '#e879f9'];
  const stateWords = { running: 'RUNNING', ended: 'ENDED', not_reporting: 'NOT REPORTING',
                       too_old: 'TOO OLD TO REPORT' };
  let updates = 0;
  let last = null;

  const $ = (id) => document.getElementById(id);
  function put(element, text) { if (element.textContent !== text) element.textContent = text; }
  function make(tag, className, parent, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined && text !== null) e.textContent = String(text);
    if (parent) parent.appendChild(e);
    return e;
  }
  function draw(tag, attributes, parent, text) {
    const e = document.createElementNS(SVG, tag);
    for (const name in attributes) e.setAttribute(name, String(attributes[name]));
    if (text !== undefined && text !== null) e.appendChild(document.createTextNode(String(text)));
    if (parent) parent.appendChild(e);
    return e;
  }
  function clear(e) { while (e.firstChild) e.removeChild(e.firstChild); }
  function two(n) { return String(n).padStart(2, '0'); }
  function clock(iso) {
    const t = Date.parse(iso);
    if (isNaN(t)) return '';
    const d = new Date(t);
    return two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds());
  }
  function when(iso) {
    const t = Date.parse(iso);
    if (isNaN(t)) return '';
    const d = new Date(t);
    // Never broken across two lines: non-breaking hyphens and space.
    return d.getFullYear() + '\u2011' + two(d.getMonth() + 1) + '\u2011' + two(d.getDate()) + '\u00a0' +
           two(d.getHours()) + ':' + two(d.getMinutes());
  }
  function shortText(text, most) {
    text = String(text === null || text === undefined ? '' : text);
    return text.length > most ? text.slice(0, most - 1) + '\u2026' : text;
  }
  function yieldText(y) { return typeof y === 'number' ? y.toFixed(1) + '\u00a0%' : '\u2013'; }
  function rateText(r) { return typeof r === 'number' ? r.toFixed(1) : '\u2013'; }
  function number(n) { return typeof n === 'number' ? n : 0; }

  function spanText(span, time) {
    if (!span) return '';
    const shifts = span.shifts;
    if (shifts === 'day') return 'The day since ' + when(span.since);
    if (shifts) return 'The shift since ' + when(span.since) + ' (shifts ' + shifts + ')';
    return 'From ' + when(span.since) + ' to ' + when(span.until);
  }

  // --- The header and the bands ---
  function showTotals(view) {
    let passed = 0, failed = 0, interrupted = 0;
    for (const s of view.stations) { passed += number(s.passed); failed += number(s.failed); interrupted += number(s.interrupted); }
    put($('passed'), String(passed));
    put($('failed'), String(failed));
    put($('interrupted'), String(interrupted));
    put($('yield'), passed + failed > 0 ? yieldText(100 * passed / (passed + failed)) : '\u2013');
    put($('count'), String(view.stations.length));
    put($('span'), spanText(view.span, view.time));
    const db = view.database || {};
    put($('updated'), db.read ? 'updated ' + clock(db.read) + ' \u00b7 ' + number(view.records) + ' records' : 'reading the database\u2026');
  }

  function portKind(state) {
    const s = String(state || '').toLowerCase();
    if (s === '') return 'none';
    if (s.indexOf('fail') >= 0) return 'failed';
    if (s.indexOf('pass') >= 0) return 'passed';
    if (s.indexOf('lock') >= 0 || s.indexOf('lost') >= 0 || s.indexOf('problem') >= 0 || s.indexOf('cannot') >= 0) return 'problem';
    if (s === 'waiting' || s === 'idle' || s === 'ended' || s === 'leaving') return 'waiting';
    return 'running';
  }

  function numberCell(parent, className, label, value) {
    const cell = make('div', 'num ' + className, parent);
    make('div', 'label', cell, label);
    make('div', 'value', cell, value);
  }

  function showStations(view) {
    const box = $('stations');
    clear(box);
    if (view.stations.length === 0) {
      make('div', 'none', box, 'No station has reported or written a record in this span.');
      return;
    }
    for (const s of view.stations) {
      const band = make('article', 'band', box);
      band.dataset.station = s.station;
      band.dataset.state = s.state;
      const who = make('div', 'who', band);
      make('div', 'name', who, s.station);
      make('div', 'state', who, stateWords[s.state] || String(s.state).toUpperCase());
      const file = s.file ? String(s.file).split(/[\\/]/).pop() : '';
      const signer = s.signer_key_id ? 'signed by ' + s.signer_key_id + (s.signer_comment ? ' (' + s.signer_comment + ')' : '') : (file ? 'unsigned' : '');
      const pkg = [file, s.sha256 ? 'SHA-256 ' + String(s.sha256).slice(0, 12) : '', signer].filter(Boolean).join(' \u00b7 ');
      if (pkg) make('div', 'facts package', who, pkg);
      const seen = [s.operator ? 'operator ' + s.operator : '',
                    s.last_seen ? 'last report ' + clock(s.last_seen) : '',
                    s.last_problem ? 'last failure ' + clock(s.last_problem) : ''].filter(Boolean).join(' \u00b7 ');
      if (seen) make('div', 'facts', who, seen);
      numberCell(band, 'passed', 'Passed', number(s.passed));
      numberCell(band, 'failed', 'Failed', number(s.failed));
      numberCell(band, 'yield', 'Yield', yieldText(s.yield_percent));
      numberCell(band, 'rate', 'Boards/h', rateText(s.boards_per_hour));
      const ports = make('div', 'ports', band);
      for (const p of s.ports || []) {
        const tile = make('div', 'port', ports);
        tile.dataset.kind = portKind(p.state);
        tile.dataset.port = p.name;
        // A port's own name (ttyUSB0, fixture-3), its folder in the tile's title.
        make('div', 'pname', tile, String(p.name).split('/').pop() || p.name);
        tile.title = p.name;
        make('div', '', tile, (p.state ? p.state + ' \u00b7 ' : '') + number(p.passed) + '\u2713 ' + number(p.failed) + '\u2717');
      }
    }
  }

  // --- The charts ---
  // A chart is drawn at the width of its box, so that its text keeps its size.
  function widthOf(svg, otherwise) { return Math.max(280, Math.round(svg.clientWidth || svg.parentNode.clientWidth || otherwise)); }
  function noData(svg, width, text) {
    svg.setAttribute('viewBox', '0 0 ' + width + ' 40');
    draw('text', { x: 8, y: 24 }, svg, text);
  }

  function chartHours(view) {
    const svg = $('chart-hours');
    clear(svg);
    const W = widthOf(svg, 960), H = Math.round(Math.min(210, Math.max(150, W * 0.12))), L = 44, R = 24, T = 12, B = 34;
    const hour = 3600 * 1000;
    const since = Date.parse(view.span && view.span.since);
    const until = Math.min(Date.parse(view.span && view.span.until) || Infinity, Date.parse(view.time) || Date.now());
    const keys = new Set();
    if (!isNaN(since) && isFinite(until) && (until - since) / hour <= 168)
      for (let t = Math.floor(since / hour) * hour; t < until; t += hour) keys.add(t);
    for (const s of view.stations) for (const h of s.hours || []) {
      const t = Date.parse(h.hour);
      if (!isNaN(t)) keys.add(Math.floor(t / hour) * hour);
    }
    const hours = Array.from(keys).sort((a, b) => a - b);
    if (hours.length === 0 || view.stations.length === 0) { noData(svg, W, 'No boards in this span.'); return; }
    let most = 1;
    const series = view.stations.map((s) => {
      const by = new Map();
      for (const h of s.hours || []) {
        const t = Math.floor(Date.parse(h.hour) / hour) * hour;
        by.set(t, (by.get(t) || 0) + number(h.passed) + number(h.failed) + number(h.interrupted));
      }
      const values = hours.map((t) => by.get(t) || 0);
      for (const v of values) most = Math.max(most, v);
      return values;
    });
    svg.setAttribute('viewBox', '0 0 ' + W + ' ' + H);
    const x = (i) => L + (hours.length === 1 ? (W - L - R) / 2 : i * (W - L - R) / (hours.length - 1));
    const y = (v) => T + (H - T - B) * (1 - v / most);
    for (let k = 0; k <= 4; ++k) {
      const v = Math.round(most * k / 4);
      draw('line', { x1: L, x2: W - R, y1: y(v), y2: y(v), class: 'grid' }, svg);
      draw('text', { x: L - 6, y: y(v) + 4, 'text-anchor': 'end' }, svg, v);
    }
    const step = Math.max(1, Math.ceil(hours.length / 12));
    hours.forEach((t, i) => {
      if (i % step) return;
      const d = new Date(t);
      draw('text', { x: x(i), y: H - 12, 'text-anchor': 'middle' }, svg, two(d.getHours()) + ':00');
    });
    series.forEach((values, n) => {
      const colour = colours[n % colours.length];
      const g = draw('g', { 'data-station': view.stations[n].station }, svg);
      draw('title', {}, g, view.stations[n].station);
      draw('polyline', { points: values.map((v, i) => x(i) + ',' + y(v)).join(' '), fill: 'none', stroke: colour,
                         'stroke-width': 3 }, g);
      values.forEach((v, i) => draw('circle', { cx: x(i), cy: y(v), r: 4, fill: colour }, g));
    });
    const legend = svg.parentNode.querySelector('.legend') || make('div', 'legend', svg.parentNode);
    clear(legend);
    view.stations.forEach((s, n) => {
      const item = make('span', '', legend);
      make('i', '', item).style.background = colours[n % colours.length];
      item.appendChild(document.createTextNode(s.station));
    });
  }

  function chartYield(view) {
    const svg = $('chart-yield');
    clear(svg);
    const W = widthOf(svg, 460), row = 30, L = Math.min(170, W * 0.36), R = 70, T = 6;
    const stations = view.stations.filter((s) => number(s.passed) + number(s.failed) > 0);
    if (stations.length === 0) { noData(svg, W, 'No board has ended in this span.'); return; }
    const H = T + row * stations.length + 4;
    svg.setAttribute('viewBox', '0 0 ' + W + ' ' + H);
    stations.forEach((s, i) => {
      const y = T + i * row;
      const value = typeof s.yield_percent === 'number' ? s.yield_percent : 100 * s.passed / (s.passed + s.failed);
      const label = draw('text', { x: L - 8, y: y + 19, 'text-anchor': 'end' }, svg, shortText(s.station, 18));
      draw('title', {}, label, s.station);
      draw('rect', { x: L, y: y + 4, width: W - L - R, height: row - 10, fill: '#263244', rx: 3 }, svg);
      draw('rect', { x: L, y: y + 4, width: Math.max(0, (W - L - R) * value / 100), height: row - 10, rx: 3,
                     fill: value >= 95 ? '#15803d' : value >= 80 ? '#b45309' : '#b91c1c', 'data-station': s.station }, svg);
      draw('text', { x: W - R + 6, y: y + 19, class: 'value' }, svg, value.toFixed(1) + ' %');
    });
  }

  function chartCauses(view) {
    const svg = $('chart-causes');
    clear(svg);
    const causes = (view.failures || []).filter((c) => number(c.count) > 0);
    const W = widthOf(svg, 460), H = 200, L = 34, R = 44, T = 14, B = 58;
    if (causes.length === 0) { noData(svg, W, 'No failures in this span.'); return; }
    svg.setAttribute('viewBox', '0 0 ' + W + ' ' + H);
    const total = causes.reduce((sum, c) => sum + number(c.count), 0);
    const most = Math.max(1, number(causes[0].count));
    const slot = (W - L - R) / causes.length;
    const y = (v) => T + (H - T - B) * (1 - v / most);
    const yp = (p) => T + (H - T - B) * (1 - p / 100);
    draw('line', { x1: L, x2: W - R, y1: y(0), y2: y(0), class: 'grid' }, svg);
    draw('text', { x: L - 6, y: y(most) + 4, 'text-anchor': 'end' }, svg, most);
    draw('text', { x: W - R + 4, y: yp(100) + 4 }, svg, '100 %');
    let sum = 0;
    const points = [];
    causes.forEach((c, i) => {
      const x = L + i * slot;
      const barWidth = Math.min(slot * 0.7, 70);
      const bar = draw('rect', { x: x + (slot - barWidth) / 2, y: y(c.count), width: barWidth, height: y(0) - y(c.count),
                                 fill: '#b91c1c', 'data-cause': c.cause }, svg);
      const cut = Math.max(6, Math.floor(slot / 7));
      draw('title', {}, bar, c.cause + ': ' + c.count);
      draw('text', { x: x + slot / 2, y: y(c.count) - 4, 'text-anchor': 'middle', class: 'value' }, svg, c.count);
      // Level under its bar where there is room, else slanted.
      const level = slot >= 100;
      const label = draw('text', level ? { x: x + slot / 2, y: H - B + 18, 'text-anchor': 'middle' }
                                       : { x: x + slot / 2, y: H - B + 14, 'text-anchor': 'end',
                                           transform: 'rotate(-30 ' + (x + slot / 2) + ' ' + (H - B + 14) + ')' }, svg,
                         shortText(String(c.cause).replace(/_/g, ' '), level ? cut : 12));
      draw('title', {}, label, c.cause);
      sum += number(c.count);
      points.push((x + slot / 2) + ',' + yp(100 * sum / total));
    });
    draw('polyline', { points: points.join(' '), fill: 'none', stroke: '#fbbf24', 'stroke-width': 2 }, svg);
    points.forEach((p) => { const [cx, cy] = p.split(','); draw('circle', { cx: cx, cy: cy, r: 3, fill: '#fbbf24' }, svg); });
  }

  function chartPorts(view) {
    const box = $('chart-ports');
    clear(box);
    const stations = view.stations.filter((s) => (s.ports || []).some((p) => number(p.passed) + number(p.failed) > 0));
    if (stations.length === 0) { make('div', 'none', box, 'No board has ended on any port in this span.'); return; }
    for (const s of stations) {
      const part = make('div', '', box);
      make('div', 'station-name', part, s.station);
      const ports = s.ports || [];
      const W = Math.max(280, part.clientWidth || 420), row = 21, L = Math.min(130, W * 0.32), R = 70;
      const svg = draw('svg', { viewBox: '0 0 ' + W + ' ' + (row * ports.length + 4), role: 'img',
                                'data-station': s.station }, part);
      let passed = 0, failed = 0;
      for (const p of ports) { passed += number(p.passed); failed += number(p.failed); }
      const lineRate = passed + failed > 0 ? failed / (passed + failed) : 0;
      const most = Math.max(1, ...ports.map((p) => number(p.passed) + number(p.failed)));
      ports.forEach((p, i) => {
        const y = i * row + 2;
        const ended = number(p.passed) + number(p.failed);
        const rate = ended > 0 ? number(p.failed) / ended : 0;
        // A port failing twice as often as its station (and more than once) stands out.
        const stands = number(p.failed) > 1 && rate > 2 * lineRate - 1e-9 && rate > lineRate;
        const label = draw('text', { x: L - 6, y: y + 15, 'text-anchor': 'end', class: stands ? 'value' : '' }, svg,
                           shortText(String(p.name).split('/').pop() || p.name, 16));
        draw('title', {}, label, p.name);
        const width = (W - L - R) / most;
        draw('rect', { x: L, y: y + 3, width: width * number(p.passed), height: row - 7, fill: '#15803d' }, svg);
        draw('rect', { x: L + width * number(p.passed), y: y + 3, width: width * number(p.failed), height: row - 7,
                       fill: stands ? '#ef4444' : '#b91c1c', 'data-port': p.name }, svg);
        draw('text', { x: W - R + 6, y: y + 15, class: 'value' }, svg, number(p.failed) + ' of ' + ended);
      });
    }
  }

  function render(view) {
    if (!view || !Array.isArray(view.stations)) return;
    last = view;
    showTotals(view);
    showStations(view);
    chartHours(view);
    chartYield(view);
    chartCauses(view);
    chartPorts(view);
    const db = view.database || {};
    const link = $('link');
    if (db.state === 'lost') {
      link.hidden = false;
      link.dataset.kind = 'database';
      put(link, 'The database cannot be reached since ' + clock(db.since) + ': ' + (db.error || '') +
                (db.read ? ' (the view of ' + clock(db.read) + ' is shown)' : ''));
    } else if (db.state === 'reading' && db.since) {
      link.hidden = false;
      link.dataset.kind = 'database';
      put(link, 'The database has not answered since ' + clock(db.since) +
                (db.read ? ' (the view of ' + clock(db.read) + ' is shown)' : ''));
    } else if (link.dataset.kind === 'database') {
      link.hidden = true;
      link.dataset.kind = '';
    }
    document.body.dataset.updates = String(++updates);
  }

  // --- The connection: /events, tried again with back-off after any error ---
  let events = null, wait = 1000, lostAt = null;
  function lost(why) {
    document.body.dataset.link = 'lost';
    if (lostAt === null) lostAt = new Date();
    const link = $('link');
    link.hidden = false;
    link.dataset.kind = 'page';
    put(link, 'Line page lost since ' + clock(lostAt.toISOString()) + (why ? ': ' + why : '') + ' (trying again)');
  }
  function connect() {
    events = new EventSource('events' + query);
    events.onopen = () => {
      document.body.dataset.link = 'open';
      wait = 1000;
      lostAt = null;
      const link = $('link');
      if (link.dataset.kind === 'page') { link.hidden = true; link.dataset.kind = ''; }
    };
    events.onmessage = (message) => {
      try { render(JSON.parse(message.data)); } catch (e) { /* a document the page cannot read: the next one */ }
    };
    events.onerror = () => {
      if (events.readyState !== EventSource.CLOSED) { lost(''); return; }
      events.close();
      fetch('status' + query, { cache: 'no-store' }).then((r) => {
        lost(r.status === 401 ? 'the line page asks for a new token: the token in the address no longer works'
                              : r.ok ? '' : 'it answered ' + r.status);
      }, () => lost(''));
      setTimeout(connect, wait);
      wait = Math.min(wait * 2, 30000);
    };
  }
  connect();

  // --- A board's records ---
  // The cause as the server counts it (the record's "cause"); the page as
  // the log's "Sending page: N/M" says it, from 1 (the record keeps the
  // frame's own number, from 0).
  function causeOf(r) {
    const failure = r.failure;
    if (!failure) return '';
    let cause = String(r.cause || failure.kind || '');
    if (failure.kind === 'page_attempts' && Array.isArray(failure.attempts) && failure.attempts.length) {
      cause += ' (' + failure.attempts.length + ' tries)';
    }
    const page = typeof failure.page === 'number' ? 'page ' + (failure.page + 1) : '';
    const where = [failure.region, page].filter(Boolean).join(' ');
    return cause.replace(/_/g, ' ') + (where ? ' \u00b7 ' + where : '') + (failure.line ? ' \u00b7 ' + failure.line : '');
  }
  function showFound(title, records, error) {
    $('found').hidden = false;
    put($('found-title'), title);
    const body = $('found-body');
    clear(body);
    if (error) { make('div', 'none', body, error); return; }
    if (!records.length) { make('div', 'none', body, 'No record.'); return; }
    const table = make('table', '', body);
    const head = make('tr', '', make('thead', '', table));
    for (const h of ['Time', 'Station', 'Port', 'Board', 'Outcome', 'Cause', 'Serial', 'Record id']) make('th', '', head, h);
    const rows = make('tbody', '', table);
    for (const r of records) {
      const tr = make('tr', '', rows);
      tr.dataset.record = r.record_id || '';
      make('td', '', tr, when(r.time) + ':' + two(new Date(Date.parse(r.time)).getSeconds() || 0));
      make('td', '', tr, r.station);
      make('td', '', tr, r.port);
      make('td', '', tr, r.board);
      make('td', 'outcome-' + String(r.outcome), tr, r.outcome);
      make('td', 'cause', tr, causeOf(r) || (r.outcome === 'failed' ? r.last_log_line || '' : ''));
      make('td', '', tr, r.serial);
      make('td', '', tr, r.record_id);
    }
  }
  $('search').addEventListener('submit', (e) => {
    e.preventDefault();
    const value = $('query').value.trim();
    if (!value) return;
    const isId = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i.test(value);
    const kind = isId ? 'id' : 'serial';
    const address = 'records?' + kind + '=' + encodeURIComponent(value) + (token ? '&token=' + encodeURIComponent(token) : '');
    showFound((isId ? 'Record ' : 'Serial number ') + value + ': looking\u2026', [], '');
    fetch(address, { cache: 'no-store' }).then((r) => r.json().then((answer) => ({ ok: r.ok, answer: answer })))
      .then(({ ok, answer }) => {
        if (!ok) { showFound((isId ? 'Record ' : 'Serial number ') + value, [], answer.error || 'no answer'); return; }
        const records = answer.records || [];
        showFound((isId ? 'Record ' : 'Serial number ') + value + ': ' + (answer.cut ? 'the first ' : '') +
                  records.length + (records.length === 1 ? ' record' : ' records') +
                  (answer.cut ? ' (more not shown)' : ''), records, '');
      }, () => showFound((isId ? 'Record ' : 'Serial number ') + value, [], 'the line page did not answer'));
  });
  $('found-close').addEventListener('click', () => { $('found').hidden = true; });
  let resized = 0;
  window.addEventListener('resize', () => { clearTimeout(resized); resized = setTimeout(() => { if (last) render(last); }, 200); });
  // The clock's hour moves on even when the line is idle.
  setInterval(() => { if (last) showTotals(last); }, 30000);
})();
)JS";
}

}  // namespace vireo::web
