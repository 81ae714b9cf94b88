// Drives a live agent through the client library, every request and test type once, and prints
// what the library made of it (one JSON line per step). Run by record-all.sh (name "live")
// inside its own network namespace:
//
//   node web/test/tools/live-check.mjs --port AGENT_PORT --server 127.0.0.1:SERVER_PORT
//
// Exits 1 when a step did not give what it should.
import {ZorviClient, ZorviError} from '../../zorvi-client.js';

import {PlainWebSocket} from './plain-ws.mjs';

// `node --test web/test/` runs every script under a test folder; this one is a tool, not a test.
if (process.env.NODE_TEST_CONTEXT) process.exit(0);

const arg = (name) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : undefined;
};
const port = Number(arg('--port'));
const server = arg('--server');
if (!port || !server || !/^127\./.test(server)) {
  process.stderr.write('usage: live-check.mjs --port AGENT_PORT --server 127.0.0.1:PORT\n');
  process.exit(2);
}

let failures = 0;
const show = (step, ok, what) => {
  if (!ok) failures++;
  process.stdout.write(JSON.stringify({step, ok, ...what}) + '\n');
};

const client = new ZorviClient({plainPort: port, securePort: port + 2, WebSocket: PlainWebSocket});
const how = await client.connect({prefer: 'ws'});
show('connect', how.url.startsWith('ws:'), how);
show('version', /^\d+\.\d+$/.test(await client.version()), {version: await client.version()});
const check = await client.checkVersion(500, 599);
show('checkVersion', check.action === 'proceed', check);
const password = await client.sendPassword('mopleraxundi');
show('sendPassword', password.action === 'proceed', password);
const wrong = await client.sendPassword('mopleraxundi ');
show('sendPassword wrong', wrong.action === 'password-refused', wrong);
const accepted = await client.acceptUpdate();
show('acceptUpdate', accepted.action === 'update-accepted', accepted);
await client.selectServer(server);
const text = await client.fetchFile('plimsek/web/hello.txt');
show('fetchFile string', text.format === 'string' && text.text.startsWith('Hello'), {
  name: text.name,
  text: text.text,
});
const bin = await client.fetchFile('plimsek/web/blob.bin');
show('fetchFile binary', bin.format === 'binary' && bin.bytes[4] === 0x80, {bytes: [...bin.bytes]});
try {
  await client.fetchFile('plimsek/web/missing.txt');
  show('fetchFile missing', false, {});
} catch (e) {
  show('fetchFile missing', e instanceof ZorviError && e.details.status === 404, {
    code: e.code,
    status: e.details.status,
  });
}

const tests = [
  ['speed', {testtime: 2000}, (r) => r.summary.downloadKbps > 0 && r.summary.uploadKbps > 0],
  ['efficiency', {testtime: 2000}, (r) => r.summary.downloadKbps > 0],
  [
    'capacity', {udpmaxbandwidth: 400, udpmaxubandwidth: 400, confirmations: 1},
    (r) => r.summary.downloadKbps > 0
  ],
  [
    'voip', {simulationseconds: 2, lines: 1, siptests: 'RIBF', rttnumtests: 3},
    (r) => r.summary.upstream.packets > 0
  ],
  [
    'firewall', {testports: '20000/20001/tcp/2+1000/1000/tcp/1'},
    (r) => r.summary.openCount === 2 && r.summary.blockedCount === 1
  ],
  [
    'route', {pingsperhop: 2, pingtimeout: 500, nodetimeout: 300},
    (r) => r.summary.phases.length === 2
  ],
  ['dhcp', {options: '1+3', retry: 0, timeo: 1}, (r) => r.summary.offered === false],
  ['teleport', {}, (r) => r.outcome === 'unknown-type'],
  ['speed', {testtime: 'fast'}, (r) => r.outcome === 'error' && r.errors[0].code === 400],
];
for (const [type, params, good] of tests) {
  const kinds = {};
  const t0 = Date.now();
  try {
    const r = await client.runTest(type, {testto: server, ...params}, {
      onProgress: (p) => (kinds[p.kind] = (kinds[p.kind] ?? 0) + 1),
    });
    show(`runTest ${type}`, good(r), {
      outcome: r.outcome,
      ms: Date.now() - t0,
      reportId: r.reportId,
      progress: kinds,
      summary: r.summary,
      errors: r.errors,
      garbage: r.garbage.length,
    });
  } catch (e) {
    show(`runTest ${type}`, false, {error: e.code, message: e.message});
  }
}

// A test cancelled mid-way: the promise rejects "cancelled"; a new connection runs the next.
const cancelled = client.runTest('speed', {testto: server, testtime: 4000}, {
  onProgress: (p) => p.kind === 'progress' && p.percent >= 20 && client.cancel(),
});
try {
  await cancelled;
  show('cancel', false, {});
} catch (e) {
  show('cancel', e.code === 'cancelled', {code: e.code});
}
// Until the agent ends a test whose page went away, the cancelled test runs on and the agent
// refuses the next one as busy: count those refusals.
await client.connect({prefer: 'ws'});
const t1 = Date.now();
const refusals = [];
let after;
for (let i = 0; i < 20; i++) {
  after = await client.runTest('speed', {testto: server, testtime: 1000, doupload: 'no'});
  if (after.outcome !== 'refused') break;
  refusals.push(after.errors.map((e) => e.text).join(' '));
  await new Promise((r) => setTimeout(r, 1000));
}
show('after cancel', after.outcome === 'report', {
  outcome: after.outcome,
  msAfterCancel: Date.now() - t1,
  refusals,
  summary: after.summary,
});
client.close();
process.exit(failures ? 1 : 0);
