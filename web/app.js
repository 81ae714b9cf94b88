// The test page: connects to the agent on this machine, selects the test server, runs the
// test chosen in the form and shows its progress and results.
//
// Query parameters preset the form: host, wss, ws (ports), prefer (auto|wss|ws), server,
// test (a test type), any field key of that test (e.g. testtime=2000), autoconnect=0.

import {clear, el, fillNotice} from './dom.js';
import {startLive} from './live.js';
import {certificateNote, connectFailure, lostNotice, refusedNotice} from './notices.js';
import {renderResults, routeTracer} from './results.js';
import {checkValues, TESTS} from './tests.js';
import {ZorviClient} from './zorvi-client.js';

const $ = (id) => document.getElementById(id);
const query = new URLSearchParams(location.search);

const state = {
  client: null,
  connected: false,
  test: TESTS[0],
  running: null,  // { type, params, controller }
  lastRun: null,  // the last run's type and params, for Retry
  messages: [],   // every message of the current run, for the debug view and the tests
};
// For people and browser tests who want to look inside; plain data only.
window.zorviPage = state;

function settings() {
  return {
    host: $('agent-host').value.trim() || '127.0.0.1',
    wssPort: Number($('wss-port').value) || 32660,
    wsPort: Number($('ws-port').value) || 32658,
    prefer: $('prefer').value,
    server: $('server').value.trim(),
  };
}

function setPill(kind, text, version = '') {
  $('agent-pill').dataset.state = kind;
  $('agent-status').textContent = text;
  $('agent-version').textContent = version ? `version ${version}` : '';
}

function showNotice(box, notice, actions = []) {
  fillNotice(box, notice.kind, notice.title, notice.paragraphs, actions);
  box.dataset.notice = notice.id || '';
}

function hideNotice(box) {
  box.hidden = true;
  clear(box);
  delete box.dataset.notice;
}

function button(text, action, cls = 'primary') {
  const b = el('button', {type: 'button', class: cls}, text);
  b.addEventListener('click', action);
  return b;
}

function updateButtons() {
  const busy = Boolean(state.running);
  $('run').disabled = !state.connected || busy;
  $('cancel').disabled = !busy;
  $('connect').disabled = busy;
  $('disconnect').disabled = !state.connected || busy;
  for (const tab of $('test-tabs').children) tab.disabled = busy;
}

// --- connection ---

async function connect() {
  const s = settings();
  hideNotice($('connection-notice'));
  const old = state.client;
  state.client = null;
  if (old) old.close();
  state.connected = false;
  updateButtons();
  setPill('connecting', 'Connecting…');
  const client = new ZorviClient({host: s.host, securePort: s.wssPort, plainPort: s.wsPort});
  state.client = client;
  let how;
  try {
    how = await client.connect({prefer: s.prefer});
  } catch (error) {
    if (state.client !== client) return false;
    setPill('error', 'No agent');
    showNotice($('connection-notice'), await connectFailure(error, s), [button('Retry', connect)]);
    return false;
  }
  if (state.client !== client) return false;
  client.addEventListener('close', (event) => {
    if (!event.byClient) onClosed(client, event.refused);
  });
  state.connected = true;
  setPill('ok', how.secure ? 'Connected (wss)' : 'Connected (ws)');
  const note = certificateNote(how, s);
  if (note) showNotice($('connection-notice'), note);
  try {
    const version = await client.version();
    setPill('ok', how.secure ? 'Connected (wss)' : 'Connected (ws)', version);
    if (s.server) await client.selectServer(s.server);
  } catch (error) {
    if (state.client !== client) return false;
    if (error?.code === 'refused') {
      // The close listener has shown the refusal.
      updateButtons();
      return false;
    }
    showNotice(
        $('connection-notice'), {
          kind: 'error',
          id: 'handshake',
          title: 'The agent did not answer',
          paragraphs: [{plain: String(error.message || error)}]
        },
        [button('Retry', connect)]);
  }
  updateButtons();
  return state.connected;
}

function onClosed(client, refused) {
  if (state.client !== client) return;
  state.connected = false;
  updateButtons();
  if (refused) {
    setPill('error', 'Refused');
    showNotice($('connection-notice'), refusedNotice(), [button('Retry', connect)]);
    return;
  }
  setPill('error', 'Disconnected');
  if (!state.running) {
    showNotice(
        $('connection-notice'), {
          kind: 'error',
          id: 'closed',
          title: 'The agent closed the connection',
          paragraphs: ['Zorvi may have stopped. Start it again (`zorvi`), then reconnect.']
        },
        [button('Reconnect', connect)]);
  }
}

function disconnect() {
  const client = state.client;
  state.client = null;
  state.connected = false;
  if (client) client.close();
  setPill('idle', 'Not connected');
  updateButtons();
}

// --- the test form ---

// The tabs follow the usual pattern for a tab list: one tab stop (the selected tab), the arrow
// keys move between tabs (wrapping), Home and End go to the first and last; a tab is selected
// as soon as it has the focus, since its form is built at once.
function buildTabs() {
  const tabs = $('test-tabs');
  for (const t of TESTS) {
    const b =
        el('button', {
          type: 'button',
          role: 'tab',
          id: `tab-${t.type}`,
          'data-type': t.type,
          'aria-controls': 'test-panel',
          'aria-selected': 'false',
          tabindex: '-1',
        },
           t.title);
    b.addEventListener('click', () => selectTest(t.type));
    tabs.append(b);
  }
  tabs.addEventListener('keydown', onTabKey);
}

function onTabKey(event) {
  const list = [...$('test-tabs').children];
  const at = list.indexOf(event.target);
  if (at < 0) return;
  const next = {
    ArrowRight: (at + 1) % list.length,
    ArrowLeft: (at - 1 + list.length) % list.length,
    Home: 0,
    End: list.length - 1,
  }[event.key];
  if (next === undefined || event.altKey || event.ctrlKey || event.metaKey) return;
  event.preventDefault();
  selectTest(list[next].dataset.type);
  list[next].focus();
}

function fieldInput(f, value) {
  const id = `f-${f.key}`;
  if (f.kind === 'check') {
    const input = el('input', {type: 'checkbox', id, name: f.key, checked: Boolean(value)});
    return el('label', {class: 'check'}, input, f.label);
  }
  if (f.kind === 'letters') {
    const boxes = f.letters.map(
        ([letter, title]) =>
            el('label', {class: 'check'}, el('input', {
                 type: 'checkbox',
                 name: f.key,
                 value: letter,
                 checked: String(value).includes(letter)
               }),
               title));
    return el('fieldset', {class: 'letters', id}, el('legend', {}, f.label), boxes);
  }
  let input;
  if (f.kind === 'select') {
    input =
        el('select', {id, name: f.key},
           f.options.map(([v, text]) => el('option', {value: v, selected: v === value}, text)));
  } else {
    input = el('input', {
      id,
      name: f.key,
      type: f.kind === 'number' ? 'number' : 'text',
      value,
      min: f.min,
      max: f.max,
      placeholder: f.placeholder,
      spellcheck: 'false',
      inputmode: f.kind === 'number' ? 'numeric' : null,
    });
  }
  return el(
      'label', {}, el('span', {}, f.label, f.unit ? el('small', {}, ` (${f.unit})`) : null), input);
}

function selectTest(type, presets = null) {
  const test = TESTS.find((t) => t.type === type) || TESTS[0];
  state.test = test;
  for (const tab of $('test-tabs').children) {
    const selected = tab.dataset.type === test.type;
    tab.setAttribute('aria-selected', String(selected));
    tab.tabIndex = selected ? 0 : -1;
  }
  $('test-panel').setAttribute('aria-labelledby', `tab-${test.type}`);
  $('test-about').textContent = test.about;
  const box = clear($('test-fields'));
  for (const f of test.fields) {
    const value = presets?.has(f.key) ? presets.get(f.key) : f.value;
    box.append(fieldInput(
        f,
        f.kind === 'check' && typeof value === 'string' ? value !== 'no' && value !== '0' : value));
  }
}

function formValues(test) {
  const form = $('test-form');
  const v = {};
  for (const f of test.fields) {
    if (f.kind === 'check')
      v[f.key] = form.elements[f.key].checked;
    else if (f.kind === 'letters')
      v[f.key] =
          [...form.querySelectorAll(`input[name="${f.key}"]:checked`)].map((i) => i.value).join('');
    else
      v[f.key] = form.elements[f.key].value.trim();
  }
  return v;
}

// --- a run ---

function resetRunView(test) {
  $('run-view').hidden = false;
  delete $('run-view').dataset.outcome;
  $('run-title').textContent = `${test.title} test`;
  $('phase').textContent = 'starting…';
  setProgress(0);
  hideNotice($('run-notice'));
  clear($('results'));
  $('report').hidden = true;
  $('audit-box').hidden = true;
  $('audit').textContent = '';
  $('messages-box').hidden = true;
  $('messages').textContent = '';
  $('message-count').textContent = '0';
  state.messages = [];
}

function setProgress(percent) {
  const p = Math.max(0, Math.min(100, Number(percent) || 0));
  $('progress-bar').style.width = `${p}%`;
  $('progress-label').textContent = `${p} %`;
  $('progress').setAttribute('aria-valuenow', String(p));
}

function phaseText(p, type, params) {
  if (p.kind === 'engine-step') return 'the engine is connecting…';
  if (type === 'speed' || type === 'capacity') {
    const d = p.direction ?? p.fields?.d;
    if (d === 'u' || d === 'up') return 'upload';
    if (d === 'd' || d === 'down') return 'download';
  }
  if (type === 'route' && p.fields?.dir)
    return routeTracer(p.fields, params) === 'client' ? 'tracing from here to the server' :
                                                        'the server traces back to here';
  return 'running';
}

function onMessage(m) {
  state.messages.push(m.raw ?? String(m));
  $('message-count').textContent = String(state.messages.length);
}

async function runTest(test, values) {
  const s = settings();
  const params = {testto: s.server, ...test.params(values)};
  resetRunView(test);
  const controller = new AbortController();
  state.running = {type: test.type, params, controller};
  state.lastRun = {test, values};
  updateButtons();
  const live = startLive($('live'), test.type, params);
  let result = null;
  let failure = null;
  try {
    result = await state.client.runTest(test.type, params, {
      signal: controller.signal,
      onMessage,
      onProgress(p) {
        if (Number.isFinite(p.percent)) setProgress(p.percent);
        if (p.kind === 'started' || p.kind === 'direction-start') live.started(p);
        if (p.kind === 'progress') live.progress(p);
        $('phase').textContent = phaseText(p, test.type, params);
      },
    });
  } catch (error) {
    failure = error;
  }
  state.running = null;
  if (result) {
    showResult(test, result, live);
  } else {
    showFailure(test, failure);
  }
  $('messages').textContent = state.messages.join('\n');
  $('messages-box').hidden = state.messages.length === 0;
  updateButtons();
}

function showResult(test, result, live) {
  live.done(result);
  setProgress(100);
  // VoIP notices name a part the agent could not retrieve; the rest of the results stand.
  const errors = (result.errors || []).filter((e) => !e.notice);
  const notices = (result.errors || []).filter((e) => e.notice);
  const unknown = result.outcome === 'unknown-type';
  const failed = errors.length > 0 || unknown;
  $('phase').textContent = failed ? 'ended with a message from the agent' : 'done';
  $('run-view').dataset.outcome = failed ? 'error' : 'done';
  if (unknown && !errors.length) {
    showNotice($('run-notice'), {
      kind: 'error',
      id: 'unknown-type',
      title: `This agent does not know the ${test.title} test`,
      paragraphs: ['An older Zorvi may lack it: update the agent, then run the test again.'],
    });
  } else if (errors.length) {
    showNotice(
        $('run-notice'), {
          kind: 'error',
          id: errors.some((e) => /busy/i.test(e.text)) ? 'busy' : 'agent-error',
          title: errors[0].code === 500 ? 'The test failed: please tell the test provider' :
                                          'The agent could not run the test as asked',
          paragraphs: errors.map((e) => ({plain: e.text})),
        },
        [button('Run again', () => rerun())]);
  } else if (notices.length) {
    showNotice($('run-notice'), {
      kind: 'info',
      id: 'notices',
      title: 'Some results could not be retrieved',
      paragraphs: notices.map((e) => ({plain: e.text})),
    });
  }
  $('results').append(...renderResults(test.type, result, live));
  const id = result.reportId;
  if (id !== undefined && id !== null && id !== '' && String(id) !== '-1') {
    $('report-id').textContent = String(id);
    const url = reportUrl(id);
    $('report-link').hidden = !url;
    if (url) $('report-link').href = url;
    $('report').hidden = false;
  }
  if (result.audit) {
    $('audit').textContent = result.audit;
    $('audit-box').hidden = false;
  }
}

function showFailure(test, error) {
  const code = error?.code;
  $('run-view').dataset.outcome = code || 'failed';
  if (code === 'cancelled') {
    $('phase').textContent = 'cancelled';
    showNotice($('run-notice'), {
      kind: 'info',
      id: 'cancelled',
      title: 'Test cancelled',
      paragraphs: ['The agent stops the test; reconnecting…']
    });
    connect().then((ok) => {
      if (ok)
        showNotice($('run-notice'), {
          kind: 'info',
          id: 'cancelled',
          title: 'Test cancelled',
          paragraphs: ['The agent stopped the test. Run it again when you like.']
        });
    });
    return;
  }
  $('phase').textContent = 'interrupted';
  if (code === 'agent-lost' || code === 'no-agent' || code === 'not-connected') {
    showNotice($('run-notice'), lostNotice(), [button('Retry', () => retry())]);
    return;
  }
  showNotice(
      $('run-notice'), {
        kind: 'error',
        id: code || 'failed',
        title: 'The test could not be run',
        paragraphs: [{plain: String(error?.message || error)}]
      },
      [button('Retry', () => retry())]);
}

// Where a stored report can be looked at: the page's ?reports= address (a provider's own viewer,
// or on one machine plimsek-server's admin listener), given the id; none by default, since a
// test server keeps what it stores (client addresses, whole reports) off its public port. Only
// an http(s) address becomes a link.
function reportUrl(id) {
  let base;
  try {
    base = new URL(query.get('reports') || '');
  } catch {
    return '';
  }
  if (base.protocol !== 'http:' && base.protocol !== 'https:') return '';
  return `${base.origin}${base.pathname.replace(/\/$/, '')}/inspect/report?id=${encodeURIComponent(id)}`;
}

async function retry() {
  hideNotice($('run-notice'));
  if (!state.connected && !(await connect())) {
    showNotice(
        $('run-notice'), {
          kind: 'error',
          id: 'no-agent',
          title: 'The agent is still not answering',
          paragraphs: ['See the message above; press Retry once Zorvi runs again.']
        },
        [button('Retry', () => retry())]);
    return;
  }
  rerun();
}

function rerun() {
  if (!state.lastRun || state.running || !state.connected) return;
  runTest(state.lastRun.test, state.lastRun.values);
}

// --- start ---

function init() {
  buildTabs();
  if (query.has('host')) $('agent-host').value = query.get('host');
  if (query.has('wss')) $('wss-port').value = query.get('wss');
  if (query.has('ws')) $('ws-port').value = query.get('ws');
  if (['auto', 'wss', 'ws'].includes(query.get('prefer'))) $('prefer').value = query.get('prefer');
  $('server').value = query.get('server') || location.host;
  selectTest(query.get('test') || 'speed', query);

  $('connect-form').addEventListener('submit', (e) => {
    e.preventDefault();
    connect();
  });
  $('disconnect').addEventListener('click', disconnect);
  $('server').addEventListener('change', () => {
    if (state.connected && settings().server) state.client.selectServer(settings().server);
  });
  $('test-form').addEventListener('submit', (e) => {
    e.preventDefault();
    if (!state.connected || state.running) return;
    const values = formValues(state.test);
    const problem = checkValues(state.test, values) ||
        (settings().server ? '' : 'Name the test server (host:port).');
    if (problem) {
      $('run-view').hidden = false;
      showNotice(
          $('run-notice'),
          {kind: 'error', id: 'invalid', title: 'Check the form', paragraphs: [problem]});
      return;
    }
    runTest(state.test, values);
  });
  $('cancel').addEventListener('click', () => state.running?.controller.abort());
  updateButtons();
  if (query.get('autoconnect') !== '0') connect();
}

init();
