/*
 * Holds the browser script that draws the station's state and keeps it current. connect opens the
 * event stream, and each message that parses becomes a view for show, which fills the header, the
 * warnings and one tile per port, then sizes the tiles. When the stream fails, lost explains it on
 * the band, and probe asks for the status, with again spacing the tries, until a good answer lets
 * connect open a new stream. These functions share the variables of one closure, chiefly events,
 * last, tiles, remembered and backoff.
 */
#include "web/PageFiles.h"

namespace vireo::web {

// Builds the page from each view that /events sends. Every text of the
// station (file, port names, log lines, operator, warnings) goes in with
// textContent or as an attribute's value: the page never makes HTML from
// data. Nothing runs while the station is idle but a 1 s clock that changes
// the page once a minute; a failure's flash is a CSS animation of a few
// seconds.
std::string_view PageScript() {
  return R"JS('use strict';
(function () {
  const params = new URLSearchParams(location.search);
  const token = params.get('token');
  const query = token ? '?token=' + encodeURIComponent(token) : '';
  const sound = params.get('sound') === '1';
  let updates = 0;
  let last = null;          // the last view
  let events = null;        // the EventSource while one is open
  let lostSince = null;     // when the station was lost (this screen's clock)
  let lostWhy = '';
  let backoff = 1000;       // the next try's wait after an error (ms)
  let retry = 0;            // its timer
  let layoutKey = '';
  const tiles = [];
  const remembered = new Map();  // port name -> {key, board, text, acked}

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
  const two = (n) => String(n).padStart(2, '0');
  // A moment as this screen's wall clock says it: "14:02:11" ("14:02").
  function clockOf(date, seconds) {
    if (!(date instanceof Date) || isNaN(date)) return '';
    return two(date.getHours()) + ':' + two(date.getMinutes()) + (seconds ? ':' + two(date.getSeconds()) : '');
  }
  function plural(n, word) { return n + ' ' + word + (n === 1 ? '' : 's'); }
  // A file's name without its folder: '\\' parts folders only where the
  // station runs on Windows (the page says which); on Linux it is a
  // character of the name like any other.
  const separators = document.body.dataset.folders === 'windows' ? /[\\/]/ : /\//;
  function baseName(path) { return path.split(separators).pop(); }

  // A failure's cause in a few words, and the short one the shift's list uses.
  const attemptWords = {
    checksum: ['checksum refused', 'checksum'], no_answer: ['no answer', 'no answer'],
    damaged: ['damaged answer', 'damaged answer'], unknown: ['unknown answer', 'unknown answer']
  };
  const kindWords = {
    page_number_refused: 'page number refused', port_lost: 'port gone mid-board', no_version: 'no version answer',
    wrong_version: 'package for another device', port_open: 'port would not open', write: 'write cut short',
    file: 'file unreadable', signature: 'signature refused', serial: 'no serial number',
    out_of_step: 'answer out of step', interrupted: 'interrupted'
  };
  const attemptKind = (a) => String(a).split(':')[0];
  function causeName(cause) {
    if (attemptWords[cause]) return attemptWords[cause][1];
    return kindWords[cause] || String(cause).replace(/_/g, ' ');
  }
  // "flash page 201 of 512 · checksum refused 5 times"
  function causeText(f) {
    if (!f) return '';
    const parts = [];
    // The frame numbers a region's pages from 0: counted from 1 as the
    // log and the progress count them, when the region's size says so.
    if (f.region && typeof f.page === 'number' && f.pages && f.page < f.pages)
      parts.push(f.region + ' page ' + (f.page + 1) + ' of ' + f.pages);
    else if (f.region && typeof f.page === 'number')
      parts.push(f.region + ' page ' + f.page);
    else if (f.region) parts.push(f.region);
    if (f.kind === 'page_attempts' && Array.isArray(f.attempts) && f.attempts.length > 0) {
      const counts = new Map();
      f.attempts.forEach((a) => counts.set(attemptKind(a), (counts.get(attemptKind(a)) || 0) + 1));
      const order = [...counts.entries()].sort((x, y) => y[1] - x[1]);
      parts.push(order.map(([k, n]) => (attemptWords[k] ? attemptWords[k][0] : k.replace(/_/g, ' ')) + ' ' +
        (n === 1 ? 'once' : n + ' times')).join(', '));
    } else if (f.kind) {
      parts.push(kindWords[f.kind] || String(f.kind).replace(/_/g, ' '));
    }
    return parts.join(' \u00B7 ');
  }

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
  function capital(text) { return text.charAt(0).toUpperCase() + text.slice(1); }

  function detail(port) {
    switch (port.state) {
      case 'running':
        if (port.attempt !== null && port.attempt !== undefined)
          return 'retrying page ' + port.page + ': attempt ' + port.attempt + '/' + port.of;
        if (port.problem) return capital(port.problem);
        if (port.pages <= 0) return 'Connecting\u2026';
        return port.region + ': page ' + port.page + ' of ' + port.pages;
      case 'leaving':
        if (port.problem) return capital(port.problem);
        return 'Waiting for the board to leave' + (port.leave_needs ? ': needs ' + port.leave_needs : '');
      case 'lock_refused': return 'Waiting for its run lock: ' + port.problem;
      case 'open_problem': return 'The port cannot be opened: ' + port.problem;
      case 'ended': return port.last_end ? 'Last board ' + port.last_end : 'No board';
      default:
        return 'Waiting for a board' + (port.last_end ? ' \u00B7 last board ' + port.last_end : '');
    }
  }
  function boardText(port) {
    if (port.state === 'running' || port.state === 'leaving') return port.board > 0 ? 'Board ' + port.board : '';
    if (port.state === 'ended') return port.board > 0 ? 'Last: board ' + port.board : '';
    return 'Next: board ' + (port.board + 1);
  }

  // A port's name breaks only after '/', '-' and '_' (and at a space); a
  // part too long for its tile makes the name smaller, never cut.
  function putName(element, name) {
    if (element.dataset.name === name) return;
    element.dataset.name = name;
    element.textContent = '';
    let longest = 1;
    for (const part of name.split(/(?<=[\/\-_ ])/)) {
      element.appendChild(document.createTextNode(part));
      element.appendChild(document.createElement('wbr'));
      longest = Math.max(longest, part.trimEnd().length);
    }
    element.style.setProperty('--longest', String(longest));
  }

  function tile(i) {
    if (tiles[i]) return tiles[i];
    const t = { root: make('section', 'tile', $('ports')), sign: '', historySign: '' };
    const band = make('div', 'band', t.root);
    t.symbol = make('span', 'symbol', band);
    t.symbol.setAttribute('aria-hidden', 'true');
    t.state = make('span', 'state', band);
    t.board = make('span', 'board', band);
    const body = make('div', 'body', t.root);
    t.body = body;
    t.name = make('div', 'name', body);
    t.detail = make('div', 'detail', body);
    t.doing = make('span', '', t.detail);
    t.left = make('span', 'left', t.detail);
    t.bar = make('div', 'bar', body);
    t.fill = make('div', '', t.bar);
    t.cause = make('div', 'cause', body);
    t.fixture = make('div', 'fixture', body);
    const foot = make('div', 'foot', body);
    t.history = make('div', 'history', foot);
    t.counts = make('div', 'counts', foot);
    t.note = make('div', 'note', body);
    t.root.addEventListener('click', () => acknowledge(t.root.dataset.port));
    tiles[i] = t;
    return t;
  }

  // The port's last failure as this screen saw it: it stays on the tile
  // (under the next board) until someone here acknowledges it.
  function failureOf(port) {
    const history = Array.isArray(port.history) ? port.history : [];
    for (let i = history.length - 1; i >= 0; --i) {
      const h = history[i];
      if (h.end !== 'failed') continue;
      // Its record's id: the same after the station restarts and reads it back.
      return { key: h.record_id ? 'record ' + h.record_id : h.time + '#' + h.board, board: h.board, text: causeText(h.failure || port.last_failure) };
    }
    if (port.last_end === 'failed' && port.last_failure)
      return { key: 'board' + port.board + '#' + port.last_failure.line, board: port.board,
               text: causeText(port.last_failure) };
    return null;
  }

  function historyTitle(h) {
    const parts = [clockOf(new Date(h.time), true), 'board ' + h.board, h.end];
    if (h.failure) parts.push(causeText(h.failure));
    if (h.serial) parts.push('serial ' + h.serial);
    if (h.record_id) parts.push('record ' + h.record_id);
    return parts.filter((p) => p).join(' \u00B7 ');
  }
  function showHistory(t, history) {
    const sign = JSON.stringify(history);
    if (sign === t.historySign) return;
    t.historySign = sign;
    t.history.textContent = '';
    for (const h of history.slice(-10)) {
      const mark = make('span', 'mark', t.history);
      mark.dataset.end = h.end;
      const title = historyTitle(h);
      mark.title = title;
      mark.setAttribute('aria-label', title);
      mark.addEventListener('click', () => put(t.note, t.note.textContent === title ? '' : title));
    }
  }

  function showPort(i, port, first) {
    const t = tile(i);
    const [key, symbol, word] = shown(port);
    t.root.dataset.shown = key;
    t.root.dataset.state = port.state;
    t.root.dataset.port = port.name;
    put(t.symbol, symbol);
    put(t.state, word);
    t.state.style.setProperty('--chars', String(word.length));
    putName(t.name, port.name);
    put(t.board, boardText(port));
    put(t.doing, detail(port));
    // The time left, which a lost station's tile does not show as if all
    // were well.
    put(t.left, port.state === 'running' && !port.attempt && !port.problem && port.pages > 0 &&
      typeof port.seconds_left === 'number' ? ' \u00B7 ' + span(port.seconds_left) + ' left' : '');
    t.root.dataset.retrying = port.state === 'running' && port.attempt ? '1' : '0';
    const share = port.state === 'running' && port.pages > 0 ? Math.min(100, 100 * port.page / port.pages) : 0;
    t.fill.style.width = share.toFixed(1) + '%';

    const failure = failureOf(port);
    let seen = remembered.get(port.name);
    if (failure && (!seen || seen.key !== failure.key)) {
      seen = { key: failure.key, board: failure.board, text: failure.text, acked: false };
      remembered.set(port.name, seen);
      if (!first) alarm(t);
    } else if (failure && failure.text && seen.text !== failure.text) {
      seen.text = failure.text;
    }
    const showCause = seen && (!seen.acked || key === 'failed');
    put(t.cause, showCause ? '\u2716 FAILED \u00B7 board ' + seen.board + (seen.text ? ' \u00B7 ' + seen.text : '') : '');
    t.root.dataset.unacked = seen && !seen.acked ? '1' : '0';
    put(t.fixture, port.check_fixture ? '\u26A0 Check this fixture: ' + plural(port.failed_in_a_row, 'board') +
      ' failed in a row' : '');
    showHistory(t, Array.isArray(port.history) ? port.history : []);
    const judged = port.passed + port.failed;
    put(t.counts, port.passed + ' passed \u00B7 ' + port.failed + ' failed' +
      (judged > 0 && port.failed > 0 ? ' (' + Math.round(100 * port.failed / judged) + '%)' : '') +
      (port.interrupted > 0 ? ' \u00B7 ' + port.interrupted + ' interrupted' : ''));
    const sign = [t.detail.textContent, t.cause.textContent, t.fixture.textContent, t.note.textContent,
                  port.name, t.board.textContent].join('|');
    if (sign !== t.sign) { t.sign = sign; t.fitted = false; }
  }

  // A new failure: the tile's band flashes for a few seconds (the tile then
  // stays failed), and beeps when the page was opened with ?sound=1.
  function alarm(t) {
    t.root.classList.remove('alarm');
    void t.root.offsetWidth;
    t.root.classList.add('alarm');
    clearTimeout(t.alarmTimer);
    t.alarmTimer = setTimeout(() => t.root.classList.remove('alarm'), 4200);
    if (sound) beep();
  }
  let audio = null;
  function beep() {
    try {
      audio = audio || new AudioContext();
      if (audio.state === 'suspended') audio.resume();
      const start = audio.currentTime;
      for (let n = 0; n < 3; ++n) {
        const tone = audio.createOscillator(), gain = audio.createGain();
        tone.frequency.value = 880;
        gain.gain.setValueAtTime(0.25, start + n * 0.4);
        gain.gain.setValueAtTime(0, start + n * 0.4 + 0.25);
        tone.connect(gain).connect(audio.destination);
        tone.start(start + n * 0.4);
        tone.stop(start + n * 0.4 + 0.3);
      }
    } catch (e) { /* no sound on this screen */ }
  }
  // Acknowledged here only: nothing goes to the station.
  function acknowledge(name) {
    for (const [port, seen] of remembered) if (name === undefined || port === name) seen.acked = true;
    for (const t of tiles) if (name === undefined || t.root.dataset.port === name) t.root.classList.remove('alarm');
    if (sound && audio && audio.state === 'suspended') audio.resume();
    if (last) show(last, false);
  }
  document.addEventListener('keydown', () => acknowledge());

  const warningWords = {
    records_waiting: 'RECORDS WAITING', unsigned: 'UNSIGNED PACKAGE', port_lock: 'PORT LOCKED',
    port_open: 'CANNOT OPEN', fixture: 'FIXTURE NOT WATCHED', check_fixture: 'CHECK THIS FIXTURE'
  };
  function warningsOf(view) {
    if (Array.isArray(view.warnings)) return view.warnings;
    return view.records_waiting ? [{ kind: 'records_waiting', port: null, since: null,
      text: plural(view.records_waiting, 'record') + ' waiting for the database' }] : [];
  }
  let warningSign = '';
  function showWarnings(warnings) {
    const sign = JSON.stringify(warnings);
    if (sign === warningSign) return false;
    warningSign = sign;
    const box = $('warnings');
    box.textContent = '';
    for (const w of warnings) {
      const card = make('div', 'warning', box);
      card.dataset.kind = w.kind;
      make('div', 'what', card).textContent = '\u26A0 ' + (warningWords[w.kind] || String(w.kind).toUpperCase());
      make('div', 'text', card).textContent = (w.port ? w.port + ': ' : '') + w.text;
    }
    return true;
  }

  // Tiles fill the screen: as many columns as make the biggest tiles.
  function layout() {
    const main = $('ports');
    const n = tiles.length;
    if (n === 0 || window.innerWidth <= 600) { main.style.removeProperty('--cols'); return; }
    const width = main.clientWidth, height = main.clientHeight;
    let best = 1, bestSize = 0;
    for (let cols = 1; cols <= n; ++cols) {
      const rows = Math.ceil(n / cols);
      const size = Math.min(width / cols / 1.5, height / rows);
      if (size > bestSize + 0.5) { best = cols; bestSize = size; }
    }
    main.style.setProperty('--cols', String(best));
  }
  // A tile's text made smaller while it does not fit (a long cause on a
  // small screen); nothing is cut off.
  function fit(t) {
    let k = 1;
    t.root.style.setProperty('--k', '1');
    t.fitted = true;
    if (window.innerWidth <= 600) return;  // a phone's tiles are as high as they need
    for (let n = 0; n < 10 && t.body.scrollHeight > t.body.clientHeight + 1; ++n) {
      k *= 0.9;
      t.root.style.setProperty('--k', k.toFixed(3));
    }
    t.fitted = true;
  }
  function fitAll(all) { for (const t of tiles) if (all || !t.fitted) fit(t); }
  let resizeTimer = 0;
  window.addEventListener('resize', () => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(() => { layout(); fitAll(true); }, 150);
  });

  function showHeader(view) {
    const file = baseName(view.file);
    put($('station-name'), view.station || '');
    put($('file'), file);
    document.title = (view.failed > 0 ? view.failed + ' failed \u00B7 ' : '') + (view.station ? view.station + ' \u00B7 ' : '') +
      file + ' \u00B7 Vireo station';
    put($('sha256'), view.sha256 ? 'SHA-256 ' + view.sha256.slice(0, 12) + '\u2026' : '');
    put($('device'), view.device_id !== null ? '\u00B7 device ' + view.device_id : '');
    put($('command'), '\u00B7 ' + view.command);
    put($('signer'), view.signature_key_id ? '\u00B7 signed by key ' + view.signature_key_id + ' \u201C' +
        view.signature_comment + '\u201D' : '');
    put($('passed'), String(view.passed));
    put($('failed'), String(view.failed));
    put($('interrupted'), String(view.interrupted));
    put($('total'), String(view.boards !== undefined ? view.boards : view.passed + view.failed + view.interrupted));
    put($('yield'), view.yield_percent !== null ? view.yield_percent.toFixed(1) + '%' : '\u2014');
    put($('rate'), view.boards_per_hour !== null ? view.boards_per_hour.toFixed(0) : '\u2014');
    put($('shift'), view.shift && view.shift.start_local ? 'Shift since ' + view.shift.start_local : '');
    put($('operator'), view.operator ? '\u00B7 ' + view.operator : '');
    put($('updated'), '\u00B7 updated ' + clockOf(view.time ? new Date(view.time) : new Date(), true));
    const target = view.target;
    document.body.dataset.target = target ? '1' : '0';
    put($('left'), target ? String(target.left) : '\u2014');
    put($('finish'), target && target.seconds_left !== null && target.seconds_left !== undefined
      ? span(target.seconds_left) : '\u2014');
    const failures = Array.isArray(view.failures) ? view.failures : [];
    put($('pareto'), failures.length ? 'Failures this shift: ' +
      failures.map((f) => f.count + '\u00D7 ' + causeName(f.cause)).join(', ') : '');
  }

  function show(view, first) {
    last = view;
    showHeader(view);
    const warningsChanged = showWarnings(warningsOf(view));
    view.ports.forEach((port, i) => showPort(i, port, first));
    while (tiles.length > view.ports.length) tiles.pop().root.remove();
    const key = tiles.length + '/' + warningSign.length + '/' + document.body.dataset.target;
    if (key !== layoutKey || warningsChanged) { layoutKey = key; layout(); fitAll(true); } else fitAll(false);
  }

  // A stream that says nothing for a long while may be a station that
  // hangs or a cable pulled (neither closes the connection): then the page
  // asks for the station's state, and a station that does not answer
  // within 10 s is lost.
  let heard = Date.now();
  let asking = false;
  function check() {
    asking = true;
    const began = heard;
    const stop = new AbortController();
    const bound = setTimeout(() => stop.abort(), 10000);
    fetch('status' + query, { cache: 'no-store', signal: stop.signal })
      .then((answer) => answer.ok ? answer.json() : Promise.reject(answer))
      .then((view) => { heard = Date.now(); if (events) show(view, false); },
            (answer) => {
              // A message came meanwhile: the stream works.
              if (!events || heard !== began) return;
              events.close();
              events = null;
              lost(answer && answer.status === 401 ? 'the station asks for a new token' : 'no answer from the station');
              again();
            })
      .finally(() => { clearTimeout(bound); asking = false; });
  }
  function tick() {
    if (document.body.dataset.link !== 'live') return;
    put($('clock'), '\u00B7 ' + clockOf(new Date(), false));
    if (events && !asking && Date.now() - heard > 30000) check();
  }

  function link(state, text) {
    document.body.dataset.link = state;
    put($('link'), text);
  }

  // Lost: the tiles keep their last state, greyed; the band says since
  // when and what the last try got; nothing on the page counts.
  function lost(why) {
    if (!lostSince) lostSince = new Date();
    lostWhy = why;
    if (last && last.ended)
      link('ended', 'The station has ended: this is its last state. Waiting for it to start again\u2026');
    else
      link('lost', 'Station lost since ' + clockOf(lostSince, true) + (lostWhy ? ' \u00B7 ' + lostWhy : '') +
        ' \u00B7 trying again\u2026');
  }
  function again() {
    clearTimeout(retry);
    retry = setTimeout(probe, backoff);
    backoff = Math.min(backoff * 2, 5000);
  }
  // Before a new stream: what the station answers (an EventSource says
  // nothing of a refusal, and gives up after one).
  function probe() {
    const stop = new AbortController();
    const bound = setTimeout(() => stop.abort(), 10000);
    fetch('status' + query, { cache: 'no-store', signal: stop.signal }).then((answer) => {
      clearTimeout(bound);
      if (answer.ok) { connect(); return; }
      lost(answer.status === 401 ? 'the station asks for a new token'
        : 'the station answers ' + answer.status + (answer.statusText ? ' ' + answer.statusText : ''));
      again();
    }, () => { clearTimeout(bound); lost('no answer from the station'); again(); });
  }
  function connect() {
    if (events) events.close();
    const source = new EventSource('events' + query);
    events = source;
    let firstOfStream = true;
    source.onmessage = (message) => {
      if (events !== source) return;
      let view;
      try { view = JSON.parse(message.data); } catch (e) { return; }
      const firstView = last === null;
      heard = Date.now();
      backoff = 1000;
      lostSince = null;
      lostWhy = '';
      if (view.ended) link('ended', 'The station has ended: this is its last state.');
      else link('live', '\u25CF Live');
      show(view, firstView);
      firstOfStream = false;
      updates += 1;
      document.body.dataset.updates = String(updates);
      put($('updates'), updates + (updates === 1 ? ' update' : ' updates'));
      tick();
    };
    source.onerror = () => {
      if (events !== source) return;
      source.close();
      events = null;
      lost(lostWhy);
      // What the station answers now, at once after a stream that worked;
      // after one that never did, a while later.
      if (firstOfStream) again(); else probe();
    };
  }
  connect();
  setInterval(tick, 1000);
})();
)JS";
}

}  // namespace vireo::web
