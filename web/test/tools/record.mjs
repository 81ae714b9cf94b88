// Records what the agent sends a page for one request, as a fixture for the client's tests.
//
//   node web/test/tools/record.mjs --agent ws://127.0.0.1:32658 \
//     --out web/test/fixtures/speed.txt --test 'testtype=speed&testto=127.0.0.1:8080&testtime=2000'
//   ... --version                 the version exchange (types 99 and 09/249)
//   ... --select 127.0.0.1:8080 --file plimsek/name.txt     a file request (types 10 and 11)
//
// The fixture file: lines starting with "#" are notes (what was sent, when); every other line
// is one received message as a JSON string, so that a CR or a newline inside a message stays
// on its line. A test ends with the report-id message (code 120); an error (400/500) or a file
// failure (510) ends the recording after a quiet second; --max-ms bounds every run.
// Only loopback agents are accepted: the recorder never talks to another host. It speaks
// through plain-ws.mjs (see there why not Node's own WebSocket).
import {writeFileSync} from 'node:fs';

import {PlainWebSocket} from './plain-ws.mjs';

// `node --test web/test/` runs every script under a test folder; this one is a tool, not a test.
if (process.env.NODE_TEST_CONTEXT) process.exit(0);

function usage(why) {
  process.stderr.write(`record: ${why}\n`);
  process.stderr.write(
      'usage: record.mjs --agent ws://127.0.0.1:PORT --out FILE ' +
          '(--test PARAMS | --version | --file PATH [--select SERVER]) [--max-ms N]\n',
  );
  process.exit(2);
}

function parseArgs(argv) {
  const o = {maxMs: 120000};
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) usage(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--agent')
      o.agent = next();
    else if (a === '--out')
      o.out = next();
    else if (a === '--test')
      o.test = next();
    else if (a === '--file')
      o.file = next();
    else if (a === '--select')
      o.select = next();
    else if (a === '--version')
      o.version = true;
    else if (a === '--max-ms')
      o.maxMs = Number(next());
    else
      usage(`unknown argument ${a}`);
  }
  if (!o.agent || !o.out) usage('--agent and --out are needed');
  if ([o.test !== undefined, !!o.file, !!o.version].filter(Boolean).length !== 1) {
    usage('one of --test, --file, --version');
  }
  const url = new URL(o.agent);
  if (!/^127\.\d+\.\d+\.\d+$/.test(url.hostname)) usage('the agent must be on 127.0.0.0/8');
  return o;
}

const pad3 = (n) => String(n).padStart(3, '0');

// "!!" + 18 header digits: lead, sub, flag zero, code, type, start1, start2.
function request(type, code, field1, field2) {
  const s1 = field1 === undefined ? 0 : 20;
  const s2 = field2 === undefined ? 0 : 20 + field1.length;
  return `!!0000000${pad3(code)}${String(type).padStart(2, '0')}${pad3(s1)}${pad3(s2)}${
      field1 ?? ''}${field2 ?? ''}`;
}

const o = parseArgs(process.argv.slice(2));

const lines = [`# recorded ${new Date().toISOString()} from ${o.agent}`];
const received = [];
const ws = new PlainWebSocket(o.agent);
let quietTimer = null;
let done = false;
let errorSeen = false;

function finish(why) {
  if (done) return;
  done = true;
  lines.push(`# ended: ${why}`);
  for (const m of received) lines.push(JSON.stringify(m));
  writeFileSync(o.out, lines.join('\n') + '\n');
  process.stderr.write(`record: ${received.length} messages to ${o.out} (${why})\n`);
  try {
    ws.close();
  } catch {
  }
  setTimeout(() => process.exit(0), 50);
}

function endAfterQuiet(ms, why) {
  clearTimeout(quietTimer);
  quietTimer = setTimeout(() => finish(why), ms);
}

function send(text) {
  lines.push(`# sent: ${JSON.stringify(text)}`);
  ws.send(text);
}

setTimeout(() => finish('time limit'), o.maxMs);
ws.addEventListener('error', () => finish('connection error'));
ws.addEventListener('close', () => finish('connection closed'));
ws.addEventListener('open', () => {
  if (o.version) {
    send(request(99, 0));
    send(request(9, 249, '500', '599'));
    endAfterQuiet(1500, 'version exchange over');
  } else if (o.file) {
    if (o.select) send(request(10, 0, o.select, ''));
    send(request(11, 0, '', o.file));
  } else {
    send(request(12, 0, o.test));
  }
});
let quietMs = 0;
let quietWhy = '';
ws.addEventListener('message', (ev) => {
  const text = typeof ev.data === 'string' ? ev.data : String(ev.data);
  received.push(text);
  const code = /^%%\d{7}(\d{3})/.exec(text)?.[1];
  // A route test sends a report id per trace, so a report id ends the recording only when
  // nothing follows it for a while; every later message restarts that wait.
  if (quietMs && code !== '120') endAfterQuiet(quietMs, quietWhy);
  if (o.version) {
    endAfterQuiet(1500, 'version exchange over');
  } else if (o.file) {
    if (code === '510')
      endAfterQuiet(1000, 'file failed');
    else if (/&eof=yes&/.test(text))
      endAfterQuiet(300, 'last chunk');
  } else if (code === '120') {
    quietMs = 2500;
    quietWhy = 'report id, then nothing more';
    endAfterQuiet(quietMs, quietWhy);
  } else if (code === '400' || code === '500' || errorSeen) {
    // The agent may still post what it measured and send the report id.
    errorSeen = true;
    endAfterQuiet(3000, 'an error, then nothing more');
  }
});
