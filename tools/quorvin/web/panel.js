// The front panel: the screen, the meter and the controls, through the server's /api/ paths only.
'use strict';

// ---- Talking to the server ------------------------------------------------------------------------------

// The token lives in this tab's sessionStorage, which only this page's own origin (scheme, host and port)
// can read, and travels as Authorization: Bearer with every request, the screen's images and the meter's
// stream included (all fetched by script). No cookie: browsers send cookies to every port of a host, another
// account's server on this machine included. The address's fragment carries the one-time code of the URL
// that `quorvin serve` printed (#code=C), exchanged once for the token, and the slot of the instrument the
// page shows (#slot=N; the server's own slot without it).
const kTokenKey = 'quorvin-token';
const fragment = new URLSearchParams(location.hash.slice(1));
const slot = /^\d+$/.test(fragment.get('slot') || '') ? Number(fragment.get('slot')) : null;
function url(path) {
  if (slot === null || path === '/api/instruments' || path === '/api/controls' || !path.startsWith('/api/')) return path;
  return path + (path.includes('?') ? '&' : '?') + 'slot=' + slot;
}

function storedToken() {
  return sessionStorage.getItem(kTokenKey);
}

// Liveness: the time of the server's last answer and of its last failure, and of the instrument's last reading.
const live = {answered: 0, failed: 0, why: '', reading: 0};
function heard() {
  live.answered = Date.now();
}
function lost(error) {
  live.failed = Date.now();
  live.why = error.message;
}

// A request of the page's, with the token; a 401 (a restart with another token) asks for the token again.
async function call(path, options = {}) {
  const headers = new Headers(options.headers || {});
  const token = storedToken();
  if (token) headers.set('Authorization', 'Bearer ' + token);
  let response;
  try {
    response = await fetch(url(path), {...options, headers, cache: 'no-store'});
  } catch (error) {
    lost(error);
    throw error;
  }
  heard();
  if (response.status === 401) askForToken('The server refused the token (it may have been restarted with another).');
  return response;
}

async function answer(response) {
  let body = null;
  try {
    body = await response.json();
  } catch (e) {
    throw new Error('HTTP ' + response.status);
  }
  if (!response.ok) throw new Error(body && body.error ? body.error : 'HTTP ' + response.status);
  return body;
}
async function getJson(path) {
  return answer(await call(path));
}
async function postJson(path, body) {
  return answer(await call(path, {method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify(body)}));
}

// ---- The token ------------------------------------------------------------------------------------------

// The code of the printed URL, exchanged for the token; it leaves the address bar and this history entry at
// once, and the server voids it as it answers, so that the history keeps nothing that still works.
async function exchangeCode() {
  const code = fragment.get('code');
  if (!code) return null;
  fragment.delete('code');
  history.replaceState(null, '', location.pathname + location.search + (fragment.toString() ? '#' + fragment : ''));
  const response = await fetch('/api/token', {method: 'POST', headers: {'Content-Type': 'application/json'},
                                              body: JSON.stringify({code}), cache: 'no-store'});
  const body = await response.json().catch(() => ({}));
  if (!response.ok) return body.error || 'HTTP ' + response.status;
  sessionStorage.setItem(kTokenKey, body.token);
  return null;
}

// Whether `token` opens the server (a server started with --no-token takes "").
async function tokenWorks(token) {
  const headers = token ? {Authorization: 'Bearer ' + token} : {};
  const response = await fetch('/api/version', {headers, cache: 'no-store'});
  return response.ok;
}

// Resolves once the page has a token that works: the one it holds, the printed URL's, or one pasted. A token
// pasted after the page had started (the server restarted with another) starts it afresh.
let signedIn = null;
let started = false;
function askForToken(why) {
  sessionStorage.removeItem(kTokenKey);
  $('sign-in-why').textContent = why || '';
  $('sign-in').hidden = false;
  setState($('link'), 'bad', 'no token');
  if (!signedIn) {
    signedIn = new Promise((done) => {
      const use = async () => {
        const token = $('token').value.trim();
        setState($('token-state'), 'busy', '…');
        try {
          if (!(await tokenWorks(token))) throw new Error('the server refused that token');
          sessionStorage.setItem(kTokenKey, token);
          $('token').value = '';
          $('sign-in').hidden = true;
          setState($('token-state'), '', '');
          signedIn = null;
          if (started) location.reload();
          done();
        } catch (error) {
          setState($('token-state'), 'bad', error.message);
        }
      };
      $('token-use').onclick = use;
      $('token').onkeydown = (event) => { if (event.key === 'Enter') use(); };
    });
  }
  return signedIn;
}

async function signIn() {
  const refused = await exchangeCode();
  if (storedToken() !== null) return;
  if (!refused && (await tokenWorks(''))) {  // a server without a token
    sessionStorage.setItem(kTokenKey, '');
    return;
  }
  await askForToken(refused ? 'The address\'s code: ' + refused : '');
}

// Another panel's way in: a one-time address, to open in another tab or window or on another machine.
function setUpAnother() {
  $('another').addEventListener('click', async () => {
    try {
      const made = await postJson('/api/code', {});
      $('another-url').value = made.url;
      $('another-link').hidden = false;
      $('another-url').select();
    } catch (error) {
      setState($('link'), 'bad', error.message);
    }
  });
}

const $ = (id) => document.getElementById(id);
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

function setState(element, kind, text, title) {
  element.className = 'state ' + kind;
  element.textContent = text;
  element.title = title || text;
}

function element(tag, text, className) {
  const node = document.createElement(tag);
  if (text !== undefined) node.textContent = text;
  if (className) node.className = className;
  return node;
}

// ---- Numbers in SI units ---------------------------------------------------------------------------------

const kPrefixes = [[1e6, 'M'], [1e3, 'k'], [1, ''], [1e-3, 'm'], [1e-6, 'µ'], [1e-9, 'n']];
function si(value, unit, digits = 4) {
  if (value === null || !isFinite(value)) return '–';
  const magnitude = Math.abs(value);
  for (const [scale, prefix] of kPrefixes) {
    if (magnitude >= scale * 0.9995 || scale === 1e-9) return (value / scale).toPrecision(digits) + ' ' + prefix + unit;
  }
  return value.toPrecision(digits) + ' ' + unit;
}

// ---- Screen ---------------------------------------------------------------------------------------------

const screen = {paused: false, frames: [], current: null};

async function screenLoop() {
  const image = $('screen');
  for (;;) {
    if (screen.paused) {
      await sleep(100);
      continue;
    }
    // At most one frame per display refresh, and none while the page is hidden.
    await new Promise((next) => requestAnimationFrame(next));
    try {
      const response = await call('/api/screen.png');
      if (!response.ok) await answer(response);
      const source = URL.createObjectURL(await response.blob());
      await new Promise((loaded, failed) => {
        image.onload = loaded;
        image.onerror = () => failed(new Error('the screen image did not decode'));
        image.src = source;
      });
      if (screen.current) URL.revokeObjectURL(screen.current);
      screen.current = source;
      const now = performance.now();
      screen.frames.push(now);
      while (screen.frames.length && screen.frames[0] < now - 1000) screen.frames.shift();
      $('fps').textContent = screen.frames.length + ' fps';
      $('screen-state').textContent = '';
    } catch (error) {
      setState($('screen-state'), 'bad', error.message);
      $('fps').textContent = '– fps';
      await sleep(1000);
    }
  }
}

function download(href, name) {
  const link = element('a');
  link.href = href;
  link.download = name;
  document.body.appendChild(link);
  link.click();
  link.remove();
}

function setUpScreen() {
  $('pause').addEventListener('click', () => {
    screen.paused = !screen.paused;
    $('pause').textContent = screen.paused ? 'Resume' : 'Pause';
    if (screen.paused) $('fps').textContent = 'paused';
  });
  // PNG: the frame on show (also while paused); BMP: a fresh capture, byte for byte as the library saves it.
  $('save-png').addEventListener('click', () => {
    if (screen.current) download(screen.current, 'screen.png');
  });
  $('save-bmp').addEventListener('click', async () => {
    try {
      const response = await call('/api/screen.bmp');
      if (!response.ok) await answer(response);
      const href = URL.createObjectURL(await response.blob());
      download(href, 'screen.bmp');
      setTimeout(() => URL.revokeObjectURL(href), 1000);
    } catch (error) {
      setState($('screen-state'), 'bad', error.message);
    }
  });
  screenLoop();
}

// ---- Meter ----------------------------------------------------------------------------------------------

const kChartPoints = 300;
const meter = {readings: [], start: Date.now(), since: 0, mode: null};  // since: where the statistics start

function drawChart(recent) {
  const canvas = $('meter-chart');
  const context = canvas.getContext('2d');
  const width = canvas.width, height = canvas.height;
  context.fillStyle = '#111';
  context.fillRect(0, 0, width, height);
  const values = recent.map((reading) => reading.value).filter((value) => value !== null);
  canvas.dataset.points = String(values.length);
  if (values.length === 0) return;
  let low = Math.min(...values), high = Math.max(...values);
  // The time axis: the readings by their time, the newest at the right edge, ticks in seconds before it.
  const newest = recent[recent.length - 1].time, oldest = recent[0].time;
  const span = Math.max(newest - oldest, 1000);
  const axis = 14;  // pixels under the plot for the tick labels
  const plotHeight = height - axis;
  if (high - low < 1e-12) {
    low -= Math.abs(low) * 0.01 + 1e-9;
    high += Math.abs(high) * 0.01 + 1e-9;
  }
  const unit = recent[recent.length - 1].unit;
  const step = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600].find((seconds) => span / 1000 / seconds <= 6) || 1200;
  context.strokeStyle = '#333';
  context.fillStyle = '#9aa0a8';
  context.font = '11px sans-serif';
  context.beginPath();
  for (let i = 1; i < 4; ++i) {
    context.moveTo(0, (plotHeight * i) / 4);
    context.lineTo(width, (plotHeight * i) / 4);
  }
  const ticks = [];
  for (let ago = 0; ago * 1000 <= span; ago += step) {
    const x = width - (ago * 1000 / span) * width;
    context.moveTo(x, 0);
    context.lineTo(x, plotHeight);
    ticks.push(ago === 0 ? 'now' : '−' + ago + ' s');
    // A label that would run off the left edge or into "now" is left out; its line stays.
    if (ago !== 0 && (x < 24 || x > width - 48)) continue;
    context.textAlign = ago === 0 ? 'right' : 'center';
    context.fillText(ticks[ticks.length - 1], ago === 0 ? width - 2 : x, height - 2);
  }
  context.textAlign = 'left';
  context.stroke();
  canvas.dataset.ticks = ticks.join(',');
  context.strokeStyle = '#ffd84a';
  context.lineWidth = 1.5;
  context.beginPath();
  let first = true;
  recent.forEach((reading) => {
    if (reading.value === null) return;
    const x = width - ((newest - reading.time) / span) * width;
    const y = plotHeight - 8 - ((reading.value - low) / (high - low)) * (plotHeight - 16);
    if (first) context.moveTo(x, y);
    else context.lineTo(x, y);
    first = false;
  });
  context.stroke();
  context.fillText(si(high, unit), 4, 12);
  context.fillText(si(low, unit), 4, plotHeight - 4);
}

// What a statistic may mix: readings of one function, coupling, range and relative mode.
function meterMode(reading) {
  return [reading.function, reading.unit, reading.ac, reading.manual_range, reading.range, reading.relative].join('|');
}

function showReading(reading) {
  meter.readings.push(reading);
  if (meter.readings.length > 1000000) {
    meter.readings.shift();
    meter.since = Math.max(0, meter.since - 1);
  }
  live.reading = Date.now();
  $('meter-display').classList.remove('stale');
  // A new mode starts the statistics afresh, and says since when.
  if (meterMode(reading) !== meter.mode) {
    meter.mode = meterMode(reading);
    meter.since = meter.readings.length - 1;
    $('meter-since').textContent = 'since ' + new Date(reading.time).toLocaleTimeString();
  }
  $('meter-display').textContent = reading.display;
  $('meter-function').textContent = reading.function;
  $('meter-acdc').textContent = reading.function === 'voltage' || reading.function === 'current' ?
      (reading.ac ? 'AC' : 'DC') : '';
  // The range by the name the device library gives it; its number where it gives none.
  $('meter-range').textContent = !reading.manual_range ? 'auto range' :
      reading.range_label ? 'range ' + reading.range_label :
      'manual range' + (reading.range === null ? '' : ' ' + reading.range);
  $('meter-rel').textContent = reading.relative ? 'REL' : '';
  $('meter-overload').textContent = reading.overload ? 'OVERLOAD' : '';
  // The chart and its figures: the recent readings of the function now measured.
  const recent = meter.readings.slice(Math.max(meter.since, meter.readings.length - kChartPoints));
  drawChart(recent);
  const values = recent.map((r) => r.value).filter((value) => value !== null);
  if (!values.length) {
    for (const id of ['meter-min', 'meter-max', 'meter-mean']) $(id).textContent = '–';
  } else {
    $('meter-min').textContent = si(Math.min(...values), reading.unit);
    $('meter-max').textContent = si(Math.max(...values), reading.unit);
    $('meter-mean').textContent = si(values.reduce((a, b) => a + b, 0) / values.length, reading.unit);
  }
  $('meter-count').textContent = String(meter.readings.length);
}

function csvField(text) {
  return /[",\n]/.test(text) ? '"' + text.replace(/"/g, '""') + '"' : text;
}

function downloadCsv() {
  const lines = ['time,seconds,value,unit,display,details'];
  for (const r of meter.readings) {
    lines.push([new Date(r.time).toISOString(), ((r.time - meter.start) / 1000).toFixed(3),
                r.value === null ? '' : String(r.value), r.unit, r.display, r.details].map(csvField).join(','));
  }
  const blob = new Blob([lines.join('\n') + '\n'], {type: 'text/csv'});
  const href = URL.createObjectURL(blob);
  download(href, 'meter.csv');
  setTimeout(() => URL.revokeObjectURL(href), 1000);
}

function setUpMeter() {
  $('meter-csv').addEventListener('click', downloadCsv);
  drawChart([]);
  meterStream();
}

// The meter's readings as Server-Sent Events, read by script (an EventSource cannot send the token). A stream
// ends after a while, or when a newer one takes its place (at most eight are open): the page connects again,
// at once after a stream's natural end, waiting longer each time (up to 30 s) after a refusal, a failure or a
// replacement, so that more panels than streams take turns rather than push each other out.
function meterEvent(block) {
  let kind = 'message';
  const data = [];
  for (const line of block.split('\n')) {
    if (line.startsWith(':')) continue;  // a heartbeat
    const colon = line.indexOf(':');
    const field = colon < 0 ? line : line.slice(0, colon);
    const value = colon < 0 ? '' : line.slice(colon + 1).replace(/^ /, '');
    if (field === 'event') kind = value;
    else if (field === 'data') data.push(value);
  }
  if (!data.length) return kind;
  const body = JSON.parse(data.join('\n'));
  if (kind === 'message') {
    showReading(body);
    setState($('meter-state'), 'ok', 'live');
  } else if (kind === 'failure') {
    setState($('meter-state'), 'bad', body.error);
  }
  return kind;
}

async function meterStream() {
  let delay = 1000;
  for (;;) {
    let replaced = false;
    try {
      const response = await call('/api/meter/stream', {headers: {Accept: 'text/event-stream'}});
      if (!response.ok) await answer(response);
      const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
      let pending = '';
      for (;;) {
        const {value, done} = await reader.read();
        if (done) break;
        heard();
        pending += value;
        for (let end = pending.indexOf('\n\n'); end >= 0; end = pending.indexOf('\n\n')) {
          if (meterEvent(pending.slice(0, end)) === 'replaced') replaced = true;
          else delay = 1000;
          pending = pending.slice(end + 2);
        }
      }
      if (!replaced) {
        setState($('meter-state'), 'busy', 'reconnecting…');
        continue;
      }
      throw new Error('another panel took this stream');
    } catch (error) {
      if (!replaced) lost(error);
      setState($('meter-state'), 'busy', 'reconnecting in ' + Math.round(delay / 1000) + ' s…', error.message);
      await sleep(delay);
      delay = Math.min(delay * 2, 30000);
    }
  }
}

// The header says when the server stopped answering, the reading greys with its age.
const kSilence = 3000;
function watchLiveness() {
  setInterval(() => {
    const now = Date.now();
    if (!$('sign-in').hidden) {
      // Waiting for a token: the header says so.
    } else if (live.failed > live.answered) {
      setState($('link'), 'bad', 'disconnected: ' + live.why);
    } else if (live.answered && now - live.answered > kSilence) {
      setState($('link'), 'bad', 'disconnected: no answer for ' + Math.round((now - live.answered) / 1000) + ' s');
    } else if (live.answered && !$('link').className.includes('ok')) {
      setState($('link'), 'ok', 'connected');
    }
    if (live.reading && now - live.reading > kSilence) {
      $('meter-display').classList.add('stale');
      $('meter-age').textContent = Math.round((now - live.reading) / 1000) + ' s old';
    } else {
      $('meter-age').textContent = '';
    }
  }, 1000);
}

// ---- Controls -------------------------------------------------------------------------------------------

// The table of the control exports as the server serves it (GET /api/controls): each control's arguments
// with their ranges, whether it needs "confirm", and the value/label pairs the device library publishes
// (null for a real instrument, whose numbers the library gives no meaning).
let controls = {meanings: false, controls: [], limits: {}};

function controlOf(name) {
  return controls.controls.find((control) => control.name === name);
}

// The published meanings of a control's value: [[0, 'run'], [1, 'stop']], or null.
function valueChoices(name) {
  const control = controlOf(name);
  if (!control || !control.values || !control.values.length) return null;
  return control.values.map((pair) => [pair.value, pair.label]);
}

// The largest value of a control's last argument (its field width), from the table.
function largest(name) {
  const control = controlOf(name);
  return control && control.arguments.length ? control.arguments[control.arguments.length - 1].max : undefined;
}

// The settings the server knows (what any front end set, *RST's values, the virtual instrument's state):
// {slot, controls: [{name, args}], frequency: plan or null, generator}.
let settings = {controls: [], frequency: null};
// Every control shown, to be brought up to date when the settings change elsewhere (a SCPI client's *RST).
const shownControls = [];
const kSettingsInterval = 3000;

// The value last set of `name` with the selectors `selectors`, or undefined.
function lastSet(name, selectors) {
  const found = settings.controls.find((item) => item.name === name && item.args.length === selectors.length + 1 &&
                                                 selectors.every((value, i) => item.args[i] === value));
  return found ? found.args[found.args.length - 1] : undefined;
}

function numbered(count) {
  return Array.from({length: count}, (_, i) => [i, String(i)]);
}

async function sendControl(name, args, state) {
  setState(state, 'busy', '…');
  try {
    const control = controlOf(name);
    const body = {name, args};
    if (control && control.confirm) {
      if (!window.confirm(`${name}: ${control.help}. This cannot be undone. Send it?`)) {
        setState(state, '', '');
        return;
      }
      body.confirm = true;
    }
    const result = await postJson('/api/control', body);
    setState(state, 'ok', '✓', result.call + ': acknowledged');
  } catch (error) {
    setState(state, 'bad', '✗ ' + error.message);
  }
}

// One control: a label, a select (or a number field, or a button) and what the instrument said.
function makeControl(item) {
  const box = element('span', undefined, 'control');
  const state = element('span', '', 'state');
  const args = (value) => (item.sel === undefined ? [] : [typeof item.sel === 'function' ? item.sel() : item.sel])
                              .concat(value === undefined ? [] : [value]);
  if (item.kind === 'button') {
    const button = element('button', item.label);
    button.type = 'button';
    button.addEventListener('click', () => sendControl(item.name, args(), state));
    box.append(button, state);
    return box;
  }
  box.append(element('span', item.label));
  let choices = null;
  if (item.meaning !== false) choices = valueChoices(item.name);
  if (!choices && item.kind === 'onoff') choices = [[0, 'off'], [1, 'on']];
  if (!choices && item.count) choices = numbered(item.count);
  let input;
  if (choices) {
    input = element('select');
    input.append(element('option', '—'));
    input.options[0].value = '';
    for (const [value, label] of choices) {
      const option = element('option', label);
      option.value = String(value);
      input.append(option);
    }
  } else {
    input = element('input');
    input.type = 'number';
    input.min = '0';
    const max = largest(item.name);
    if (max !== undefined) input.max = String(max);
    input.step = '1';
    input.placeholder = 'number';
  }
  if (item.id) input.id = item.id;
  // The setting as the server knows it (GET /api/settings); again whenever the settings change elsewhere.
  const show = () => {
    const known = lastSet(item.name, args());
    if (known === undefined || document.activeElement === input || String(known) === input.value) return;
    if (choices && !choices.some(([value]) => value === known) &&
        ![...input.options].some((option) => option.value === String(known))) {
      const option = element('option', String(known));
      option.value = String(known);
      input.append(option);
    }
    input.value = String(known);
    if (item.onchange) item.onchange(known);
  };
  show();
  shownControls.push(show);
  input.addEventListener('change', () => {
    if (input.value === '') return;
    if (item.onchange) item.onchange(Number(input.value));
    sendControl(item.name, args(Number(input.value)), state);
  });
  box.append(input, state);
  return box;
}

let triggerChannel = 1;
const kScopeControls = [
  {label: 'CH1', name: 'DSOSetCHEnable', sel: 1, kind: 'onoff'},
  {label: 'V/div', name: 'DSOSetVOLTDIV', sel: 1, count: 10, id: 'ch1-volts'},
  {label: 'coupling', name: 'DSOSetCoupling', sel: 1},
  {label: 'CH2', name: 'DSOSetCHEnable', sel: 2, kind: 'onoff'},
  {label: 'V/div', name: 'DSOSetVOLTDIV', sel: 2, count: 10, id: 'ch2-volts'},
  {label: 'coupling', name: 'DSOSetCoupling', sel: 2},
  {label: 'Time/div', name: 'DSOSetTimeBase', sel: 0, count: 24, id: 'timebase'},
  {label: 'Trigger', name: 'DSOSetTriggerMode'},
  {label: 'sweep', name: 'DSOSetTriggerSweep'},
  {label: 'source', name: 'DSOSetTriggerSource', onchange: (value) => { triggerChannel = value; }},
  {label: 'slope', name: 'DSOSetTriggerSlope', sel: () => triggerChannel},
  {label: 'level', name: 'DSOSetVTriggerLeverPos', sel: () => triggerChannel, meaning: false},
  {label: 'Acquisition', name: 'DSOSetStatus'},
  {label: 'Auto setup', name: 'DSOAutoSetup', kind: 'button'},
];
const kMeterControls = [
  {label: 'Meter', name: 'DMMOpenDMM', kind: 'onoff'},
  {label: 'Function', name: 'DMMSetMeasureMode', id: 'meter-mode'},
  {label: 'Voltage AC/DC', name: 'DMMSetVoltACDC'},
  {label: 'V ranging', name: 'DMMSetVoltMode'},
  {label: 'V range', name: 'DMMSetVoltRange', count: 6},
  {label: 'Current AC/DC', name: 'DMMSetCurrentACDC'},
  {label: 'A or mA', name: 'DMMSetCurrentAmA'},
  {label: 'A ranging', name: 'DMMSetCurrentMode'},
  {label: 'A range', name: 'DMMSetCurrentRange', count: 2},
  {label: 'Ω ranging', name: 'DMMSetOHMMode'},
  {label: 'Ω range', name: 'DMMSetOHMRange', count: 6},
  {label: 'Relative V', name: 'DMMSetVoltRel', kind: 'onoff'},
];
const kGeneratorControls = [
  {label: 'Output', name: 'DDSSetPowerOn', kind: 'onoff', id: 'gen-power'},
  {label: 'Sync out', name: 'DDSSetSyncOut', kind: 'onoff'},
];

// ---- Generator ------------------------------------------------------------------------------------------

// The plan a shape is drawn for: the server's last one, else the largest table the planner makes (from the limits
// table the server serves with the controls).
let plan = {points: null, cycles: 1};

// The plan, and beside it what the server says it does not do as asked.
function showPlan(result) {
  setState($('gen-plan'), result.warnings && result.warnings.length ? 'busy' : 'ok', planText(result));
  const warnings = $('gen-warnings');
  warnings.replaceChildren(...(result.warnings || []).map((text) => element('li', '⚠ ' + text)));
}

function planText(result) {
  const plural = result.cycles === 1 ? 'cycle' : 'cycles';
  return `${si(result.asked, 'Hz', 6)} asked → ${si(result.frequency, 'Hz', 6)} produced ` +
      `(divider ${result.divider}, ${result.points} points, ${result.cycles} ${plural})`;
}

// A table of `points` samples over `cycles` periods, offset binary: 32768 is 0 V, the full scale (the limits
// table's full_scale_volts) 65535.
function shape(kind, points, cycles, volts) {
  const scale = (volts / controls.limits.full_scale_volts) * 32767;
  const samples = new Array(points);
  for (let k = 0; k < points; ++k) {
    const phase = ((k * cycles) / points) % 1;
    let wave;
    if (kind === 'sine') wave = Math.sin(2 * Math.PI * phase);
    else if (kind === 'square') wave = phase < 0.5 ? 1 : -1;
    else wave = phase < 0.25 ? 4 * phase : phase < 0.75 ? 2 - 4 * phase : 4 * phase - 4;
    samples[k] = Math.min(65535, Math.max(0, Math.round(32768 + scale * wave)));
  }
  return samples;
}

function setUpGenerator() {
  $('gen-set').addEventListener('click', async () => {
    const state = $('gen-plan');
    setState(state, 'busy', '…');
    try {
      const result = await postJson('/api/generator/frequency', {hz: Number($('gen-hz').value)});
      plan = result;
      showPlan(result);
    } catch (error) {
      setState(state, 'bad', '✗ ' + error.message);
      $('gen-warnings').replaceChildren();
    }
  });
  $('gen-load').addEventListener('click', async () => {
    const state = $('gen-load-state');
    setState(state, 'busy', '…');
    try {
      // The generator's full scale (the field's largest value) bounds the amplitude, and the page says so.
      const field = $('gen-amplitude');
      const asked = Number(field.value), most = Number(field.max);
      const volts = Math.min(most, Math.max(0, asked));
      const samples = shape($('gen-shape').value, plan.points, plan.cycles, volts);
      const result = await postJson('/api/generator/waveform', {samples});
      // The plan's warnings as the table now plays.
      settings = await getJson('/api/settings');
      if (settings.frequency) showPlan(settings.frequency);
      if (volts !== asked) {
        setState(state, 'busy', `✓ ${result.samples} samples · ⚠ ${asked} V asked, clamped to ${volts} V ` +
                 `(the generator's full scale is ±${most} V)`);
      } else {
        setState(state, 'ok', `✓ ${result.samples} samples`);
      }
    } catch (error) {
      setState(state, 'bad', '✗ ' + error.message);
    }
  });
}

// ---- Instrument -----------------------------------------------------------------------------------------

async function setUpInstrument() {
  const info = await getJson('/api/info');
  controls = await getJson('/api/controls');
  plan.points = controls.limits.QUORVIN_GENERATOR_MAX_POINTS;
  $('gen-amplitude').max = String(controls.limits.full_scale_volts);
  settings = await getJson('/api/settings');
  // The generator's field shows what plays: the last plan's frequency.
  if (settings.frequency) {
    plan = settings.frequency;
    $('gen-hz').value = String(settings.frequency.frequency);
    showPlan(settings.frequency);
  }
  $('instrument').textContent = `${info.model} · serial ${info.serial} · slot ${info.slot}` +
      (info.virtual ? ' · virtual instrument' : '');
  const list = $('info');
  const words = Object.entries(info.words).map(([key, value]) => key + ' ' + value).join(', ');
  for (const [key, value] of [['model', info.model], ['serial', info.serial], ['build date', info.build_date],
                              ['words', words]]) {
    list.append(element('dt', key), element('dd', value));
  }
  $('meanings-note').textContent = controls.meanings ?
      'The labels are the virtual instrument\'s own meanings of the numbers; a real instrument may read them ' +
          'otherwise.' :
      'The library gives the numbers of the controls no meaning: they are sent as they stand.';
  for (const [box, items] of [['scope-controls', kScopeControls], ['meter-controls', kMeterControls],
                              ['gen-controls', kGeneratorControls]]) {
    for (const item of items) $(box).append(makeControl(item));
  }
  const found = await getJson('/api/instruments');
  const body = $('instruments').tBodies[0];
  // The instruments the server reaches: a choice of slot in the header, and a row each here.
  const chooser = $('slot');
  for (const item of found.instruments) {
    const row = element('tr');
    for (const text of [String(item.slot) + (item.slot === info.slot ? ' (this panel)' : ''), item.model || '–',
                        item.serial || '–', item.opens ? 'yes' : 'no']) {
      row.append(element('td', text));
    }
    body.append(row);
    const option = element('option', 'slot ' + item.slot + (item.serial ? ' · ' + item.serial : ''));
    option.value = String(item.slot);
    chooser.append(option);
  }
  chooser.value = String(info.slot);
  chooser.hidden = found.instruments.length < 2;
  chooser.addEventListener('change', () => {
    location.hash = 'slot=' + chooser.value;
    location.reload();
  });
}

// The settings as the server knows them, now and then: what another front end changed shows here too.
function followSettings() {
  setInterval(async () => {
    try {
      settings = await getJson('/api/settings');
    } catch (error) {
      return;  // the link's state says what is wrong
    }
    for (const show of shownControls) show();
    if (settings.frequency && document.activeElement !== $('gen-hz')) {
      plan = settings.frequency;
      showPlan(settings.frequency);
    }
  }, kSettingsInterval);
}

async function start() {
  setUpAnother();
  try {
    await signIn();
    started = true;
    await setUpInstrument();
    setState($('link'), 'ok', 'connected');
  } catch (error) {
    setState($('link'), 'bad', error.message);
  }
  setUpScreen();
  setUpMeter();
  setUpGenerator();
  watchLiveness();
  followSettings();
}

start();
