// ZorviClient against a scripted WebSocket: connecting, the version exchange, whole recorded
// test runs, files, and every way a run can end early.
import assert from 'node:assert/strict';
import {beforeEach, test} from 'node:test';

import {parseMessage, ZorviClient, ZorviError} from '../zorvi-client.js';

import {FakeWebSocket, FAST, fixture, fixtureRequests, random} from './support.mjs';

beforeEach(() => FakeWebSocket.reset());

const isError = (code) => (e) => {
  assert.ok(e instanceof ZorviError, `not a ZorviError: ${e}`);
  assert.equal(e.code, code, e.message);
  return true;
};

async function connected(options = {}) {
  const client = new ZorviClient({...FAST, ...options});
  await client.connect({prefer: 'ws'});
  return {client, socket: FakeWebSocket.sockets.at(-1)};
}

// The agent answers a test request with a recorded run.
function replayOnTest(messages, opts) {
  FakeWebSocket.onSend = (text, socket) => {
    if (parseMessage(text).type === 12) socket.replay(messages, opts);
  };
}

test('connect: wss first, then ws; each attempt is reported', async () => {
  FakeWebSocket.plan = (url) => (url.startsWith('wss:') ? 'refuse' : 'open');
  const client = new ZorviClient({...FAST, host: '127.0.0.1', securePort: 4443, plainPort: 4441});
  const how = await client.connect();
  assert.deepEqual(how, {
    url: 'ws://127.0.0.1:4441',
    secure: false,
    attempts: [
      {url: 'wss://127.0.0.1:4443', ok: false, code: 1006, reason: 'connection failed'},
      {url: 'ws://127.0.0.1:4441', ok: true, code: null, reason: 'open'},
    ],
  });
  assert.equal(client.connected, true);
  assert.equal(client.secure, false);

  FakeWebSocket.reset();
  const secure = await new ZorviClient(FAST).connect();
  assert.equal(secure.url, 'wss://127.0.0.1:32660');
  assert.equal(secure.secure, true);
  assert.equal(secure.attempts.length, 1);
});

test(
    'connect: no agent lists why each try failed; a bad choice or no WebSocket class', async () => {
      FakeWebSocket.plan = (url) => (url.startsWith('wss:') ? 'throw' : 'hang');
      const client = new ZorviClient(FAST);
      await assert.rejects(client.connect(), (e) => {
        isError('no-agent')(e);
        assert.deepEqual(
            e.details.attempts.map((a) => a.code),
            ['exception', 'timeout'],
        );
        assert.match(e.details.attempts[0].reason, /refused to open/);
        return true;
      });
      assert.equal(client.connected, false);
      FakeWebSocket.plan = () => 'refuse';
      await assert.rejects(new ZorviClient(FAST).connect({prefer: 'ws'}), (e) => {
        assert.deepEqual(e.details.attempts.map((a) => a.url), ['ws://127.0.0.1:32658']);
        return isError('no-agent')(e);
      });
      await assert.rejects(new ZorviClient(FAST).connect({prefer: 'tls'}), isError('bad-params'));
      await assert.rejects(
          new ZorviClient({...FAST, WebSocket: null}).connect(), isError('no-websocket'));
    });

test('version and the version exchange, as recorded', async () => {
  const [v99, v249, proceed] = fixture('version');
  const {client, socket} = await connected();
  FakeWebSocket.onSend = (text, s) => {
    const m = parseMessage(text);
    if (m.type === 99) setImmediate(() => s.receive(v99));
    if (m.type === 9) setImmediate(() => (s.receive(v249), s.receive(proceed)));
  };
  assert.equal(await client.version(), '5.46');
  assert.deepEqual(await client.checkVersion(500, 599), {version: '5.46', action: 'proceed'});
  assert.deepEqual(socket.sent, fixtureRequests('version'));
});

test('version exchange: an offer, an update required, no answer', async () => {
  const {client} = await connected();
  const answers = [
    [
      '%%010100025001020000A necessary test environment update is available, would you like to update?'
    ],
    [
      '%%010100055101020093An update to the test environment is required. Click here for informationhttps://x/u?cv=546'
    ],
  ];
  FakeWebSocket.onSend = (text, s) => {
    const next = answers.shift();
    if (next) setImmediate(() => next.forEach((m) => s.receive(m)));
  };
  const offer = await client.checkVersion(600, 699);
  assert.equal(offer.action, 'offer');
  assert.equal(offer.necessary, true);
  const required = await client.checkVersion(600, 699);
  assert.equal(required.action, 'required');
  assert.equal(required.link, 'https://x/u?cv=546');
  await assert.rejects(client.version(), isError('timeout'));
});

// The rest of the version exchange: each call's request byte for byte and how the agent's
// answer reads. The three 551 answers differ only in their text (and so in the second offset).
test(
    'version exchange: accept, decline, password; the three ways an update is refused',
    async () => {
      const help = 'https://help.example/update?cv=546&min=550&max=560';
      const cases = [
        {
          call: (c) => c.acceptUpdate(),
          sent: '!!000000025009000000',
          answer: '%%010100025201000000',
          want: {version: null, action: 'update-accepted'},
        },
        {
          call: (c) => c.sendPassword('mopleraxundi'),
          sent: '!!000000024809020000mopleraxundi',
          answer: '%%010100025101000000',
          want: {version: null, action: 'proceed'},
        },
        {
          call: (c) => c.sendPassword('mopleraxundi '),
          sent: '!!000000024809020000mopleraxundi ',
          answer: '%%010100055201000000',
          want: {version: null, action: 'password-refused'},
        },
        {
          call: (c) => c.declineUpdate(),
          sent: '!!000000055009000000',
          answer: '%%010100025101000000',
          want: {version: null, action: 'proceed'},
        },
        {
          call: (c) => c.checkVersion(550, 560),
          sent: '!!000000024909020023550560',
          answer: '%%010100055101020093An update to the test environment is required. Click here ' +
              `for information${help}`,
          want: {
            version: null,
            action: 'required',
            text: 'An update to the test environment is required. Click here for information',
            link: help,
          },
        },
        {
          call: (c) => c.checkVersion(550, 560),
          sent: '!!000000024909020023550560',
          answer:
              '%%010100055101020112An update to the test environment is necessary. The version ' +
              'on the server is not compatible.https://help.example/notcompatible',
          want: {
            version: null,
            action: 'useless',
            text:
                'An update to the test environment is necessary. The version on the server is not ' +
                'compatible.',
            link: 'https://help.example/notcompatible',
          },
        },
        {
          call: (c) => c.declineUpdate(),
          sent: '!!000000055009000000',
          answer: '%%010100055101020095The test cannot proceed without an update. For more ' +
              `information click here.${help}`,
          want: {
            version: null,
            action: 'required',
            text: 'The test cannot proceed without an update. For more information click here.',
            link: help,
          },
        },
      ];
      const {client, socket} = await connected();
      let answer = null;
      FakeWebSocket.onSend = (text, s) => setImmediate(() => s.receive(answer));
      for (const c of cases) {
        answer = c.answer;
        assert.deepEqual(await c.call(client), c.want, c.sent);
        assert.equal(socket.sent.at(-1), c.sent);
      }
      // Without an answer each one times out rather than waiting for ever.
      FakeWebSocket.onSend = null;
      await assert.rejects(client.acceptUpdate(), isError('timeout'));
      await assert.rejects(client.sendPassword('x'), isError('timeout'));
    });

// A recorded run through runTest; returns the result and what the callbacks saw.
async function run(name, type, params, options = {}) {
  const {client, socket} = await connected(options.client);
  replayOnTest(fixture(name));
  const progress = [];
  const results = [];
  const messages = [];
  const result = await client.runTest(type, params, {
    onProgress: (p) => progress.push(p),
    onResult: (r) => results.push(r),
    onMessage: (m) => messages.push(m),
  });
  return {client, socket, result, progress, results, messages};
}

test('runTest speed: the request, progress in order, both results and the report id', async () => {
  const {socket, result, progress, results, messages} = await run('speed', 'speed', {
    testto: '127.0.0.1:18080',
    testtime: 2000,
  });
  assert.deepEqual(socket.sent, fixtureRequests('speed'));
  const kinds = progress.map((p) => p.kind).filter((k, i, a) => k !== a[i - 1]);
  assert.deepEqual(kinds, [
    'text',
    'started',
    'progress',
    'direction-end',
    'direction-start',
    'progress',
    'direction-end',
  ]);
  const start = progress.findIndex((p) => p.kind === 'direction-start');
  assert.equal(progress[start].direction, 'u');
  assert.ok(progress.slice(0, start).every((p) => p.kind !== 'progress' || p.direction === 'd'));
  assert.ok(progress.slice(start + 1).every((p) => p.kind !== 'progress' || p.direction === 'u'));
  assert.equal(progress.filter((p) => p.kind === 'progress').length, 211);
  assert.equal(progress.find((p) => p.kbps > 0).kbps, 19888133);
  assert.equal(result.outcome, 'report');
  assert.equal(result.reportId, 1);
  assert.equal(result.groupId, null);
  assert.deepEqual(result.summary, {downloadKbps: 18921280, uploadKbps: 15465710});
  assert.deepEqual(results, result.results);
  assert.deepEqual(
      result.results.map((r) => [r.direction, r.fields.bw]),
      [['d', '18921280'], ['u', '15465710']]);
  assert.ok(result.audit.includes('Speed Test Audit'));
  assert.equal(result.messages.length, fixture('speed').length);
  assert.equal(messages.length, result.messages.length);
  assert.equal(result.messages[0].raw, 'Speed test created');
  assert.deepEqual(result.errors, []);
  assert.deepEqual(result.garbage, []);
});

test('runTest each other type: its summary from the recorded run', async () => {
  const to = {testto: '127.0.0.1:18080'};
  const eff = await run('efficiency', 'efficiency', to);
  assert.equal(eff.result.summary.downloadKbps, 39811179);
  assert.equal(eff.result.reports[0].httpUsed, 0);

  const cap = await run('capacity', 'capacity', to);
  assert.deepEqual([cap.result.summary.downloadKbps, cap.result.summary.uploadKbps], [3201, 3201]);
  assert.deepEqual(
      cap.result.summary.cycles.map((c) => [c.direction, c.achievedBps]),
      [['d', 3203203], ['u', 3203203]]);
  assert.deepEqual(
      cap.progress.filter((p) => p.kind === 'direction-start').map((p) => p.direction),
      ['d', 'u', 'u']);
  assert.equal(cap.result.messages.length, fixture('capacity').length - 2);  // notes after the end

  const voip = await run('voip', 'voip', to);
  assert.equal(voip.result.summary.upstream.packets, 100);
  assert.equal(voip.result.summary.downstream.mos, 4.3);
  assert.equal(voip.result.reportId, 4);

  const fw = await run('firewall', 'firewall', to);
  assert.equal(fw.result.summary.totalPorts, 6);
  assert.deepEqual(fw.result.summary.blocked, [{port: 1000, protocol: 'TCP'}]);
  assert.equal(fw.result.summary.openCount, 5);
  assert.deepEqual([fw.result.reportId, fw.result.groupId], [7, 5]);
  assert.deepEqual(
      fw.progress.filter((p) => p.firewall?.port)
          .map((p) => `${p.firewall.port}/${p.firewall.protocol}`),
      ['20000/TCP', '20001/TCP', '1000/TCP', '20010/UDP'],
  );

  const dhcp = await run('dhcp', 'dhcp', to);
  assert.equal(dhcp.result.summary.offered, false);
  assert.deepEqual(dhcp.result.summary.requested, [1, 3, 6, 15]);
  assert.equal(dhcp.result.summary.offer, null);
  assert.equal(dhcp.result.reportId, 10);
  const offered = await run('dhcp-offer', 'dhcp', to);
  assert.equal(offered.result.summary.offered, true);
  assert.deepEqual(
      offered.result.summary.offer,
      {address: '10.77.41.101', server: '10.77.41.1', relay: '0.0.0.0'});
});

test('runTest route: both traces before it resolves; one when the page asks for one', async () => {
  const both = await run('route', 'route', {testto: '127.0.0.1:18080'});
  assert.deepEqual(
      both.result.summary.phases.map((p) => [p.dir, p.hops.length]), [['from', 1], ['to', 1]]);
  assert.deepEqual(both.result.reports.map((r) => r.reportId), [1, 2]);
  assert.equal(both.result.reportId, 2);
  assert.equal(both.result.audits.length, 2);
  assert.ok(both.progress.some(
      (p) => p.kind === 'progress' && p.route?.hops.length === 1 && p.direction === 'to'));

  const one = await run('route', 'route', {testto: '127.0.0.1:18080', bidirectional: 'no'});
  assert.deepEqual(one.result.reports.map((r) => r.reportId), [1]);

  // The second trace never starts: the test ends a while after the first report id.
  const {client} = await connected();
  const messages = fixture('route');
  replayOnTest(messages.slice(0, messages.findIndex((m) => m.startsWith('%%03')) + 1));
  const t0 = Date.now();
  const cut = await client.runTest('route', {testto: '127.0.0.1:18080'});
  // Timers may fire a little before Date.now() says; resolving at the report would take ~1 ms.
  assert.ok(Date.now() - t0 >= FAST.phaseGapMs / 2);
  assert.equal(cut.outcome, 'report');
  assert.equal(cut.reportId, 1);
});

test('runTest: an unknown type, a refused parameter, an error before the report id', async () => {
  const unknown = await run('unknown-type', 'teleport', {testto: '127.0.0.1:18080'});
  assert.equal(unknown.result.outcome, 'unknown-type');
  assert.deepEqual(unknown.socket.sent, fixtureRequests('unknown-type'));

  const bad = await run('bad-param', 'speed', {testto: '127.0.0.1:18080', testtime: 'fast'});
  assert.equal(bad.result.outcome, 'error');
  assert.deepEqual(bad.result.errors.map((e) => e.code), [400]);
  assert.deepEqual(bad.socket.sent, fixtureRequests('bad-param'));

  // An error after the start: the agent goes on to the report id.
  const {client} = await connected();
  replayOnTest([
    '%%010100010100020000',
    '%%010100040001020000The test could not open a socket.',
    '%%010100010401020023100',
    '%%010100010701020000100&ip=0&optreq=1+3&optrec=',
    '%%010100015001020000&ad=Failed to bind',
    '%%020100012001020000&repid=18',
  ]);
  const r = await client.runTest('dhcp', {});
  assert.equal(r.outcome, 'report');
  assert.equal(r.reportId, 18);
  assert.deepEqual(r.errors, [{code: 400, text: 'The test could not open a socket.'}]);

  // The agent refuses a test while another page's test runs.
  replayOnTest([
    '%%010100050001020000busy', '%%010100010201020000', '%%010100010701020000',
    '%%010100012001020000'
  ]);
  assert.equal((await client.runTest('speed', {})).outcome, 'refused');
});

test('runTest: a dropped connection mid-test rejects agent-lost with what came', async () => {
  const {client, socket} = await connected();
  let closeEvent = null;
  client.addEventListener('close', (e) => (closeEvent = e));
  replayOnTest(fixture('speed'), {after: (i, s) => i === 49 && s.drop()});
  await assert.rejects(client.runTest('speed', {testto: '127.0.0.1:18080'}), (e) => {
    isError('agent-lost')(e);
    assert.equal(e.details.code, 1006);
    assert.equal(e.details.partial.messages.length, 50);
    assert.equal(e.details.partial.outcome, 'agent-lost');
    return true;
  });
  assert.equal(closeEvent.code, 1006);
  assert.equal(client.connected, false);
  assert.equal(client.busy, false);
  assert.equal(socket.closedByClient, false);
  await assert.rejects(client.runTest('speed', {}), isError('not-connected'));
});

test('cancel: closes the connection, the test rejects cancelled, connect() goes on', async () => {
  const {client, socket} = await connected();
  let closes = 0;
  client.addEventListener('close', () => closes++);
  replayOnTest(fixture('speed'));
  let seen = 0;
  const p = client.runTest('speed', {testto: '127.0.0.1:18080'}, {
    onProgress: () => ++seen === 30 && client.cancel(),
  });
  await assert.rejects(p, isError('cancelled'));
  assert.equal(seen, 30);
  assert.equal(socket.closedByClient, true);
  assert.equal(client.connected, false);

  // Through an AbortSignal, and one that was aborted before.
  await client.connect({prefer: 'ws'});
  const ac = new AbortController();
  replayOnTest(fixture('speed'), {after: (i) => i === 10 && ac.abort()});
  await assert.rejects(client.runTest('speed', {}, {signal: ac.signal}), isError('cancelled'));
  await client.connect({prefer: 'ws'});
  const sock = FakeWebSocket.sockets.at(-1);
  await assert.rejects(
      client.runTest('speed', {}, {signal: AbortSignal.abort()}), isError('cancelled'));
  assert.deepEqual(sock.sent, []);
  assert.equal(client.connected, true);
  await new Promise((r) => setImmediate(r));
  assert.equal(closes, 0, 'the page closed it: no close event');
});

test('busy: a second test on the same client is refused, the first goes on', async () => {
  const {client} = await connected();
  replayOnTest(fixture('efficiency'));
  const first = client.runTest('efficiency', {testto: '127.0.0.1:18080'});
  await assert.rejects(client.runTest('speed', {}), isError('busy'));
  await assert.rejects(client.connect(), isError('busy'));
  assert.equal((await first).reportId, 2);
  assert.equal(client.busy, false);
});

test('runTest: parameters that would break the request, no connection, a time limit', async () => {
  const client = new ZorviClient(FAST);
  await assert.rejects(client.runTest('speed', {}), isError('not-connected'));
  await client.connect();
  await assert.rejects(client.runTest('speed', {testto: 'a&testtype=voip'}), isError('bad-params'));
  await assert.rejects(client.runTest('speed', {'bad key': 1}), isError('bad-params'));
  await assert.rejects(client.runTest('sp&eed', {}), isError('bad-params'));
  const socket = FakeWebSocket.sockets.at(-1);
  FakeWebSocket.onSend = null;
  await assert.rejects(
      client.runTest('speed', {testtime: 100}, {timeoutMs: 30}), isError('timeout'));
  assert.equal(socket.closedByClient, true);
  // A string of parameters is taken as it is, with the type in front.
  await client.connect();
  replayOnTest(fixture('unknown-type'));
  await client.runTest('speed', 'testto=h:1&testtype=voip&x=1');
  assert.equal(
      FakeWebSocket.sockets.at(-1).sent[0], '!!000000000012020000testtype=speed&testto=h:1&x=1');
});

// An agent that stops talking mid-test (alive, connection open) must not leave the page
// waiting for ever: with no time limit of the page's own, the test ends after
// testIdleTimeoutMs without a message, and every message restarts that wait.
test('runTest: a silent agent ends the test after the default idle time-out', async (t) => {
  const {client, socket} = await connected();
  assert.equal(client.testIdleTimeoutMs, 120000);
  const [created, started, progress] = fixture('speed');
  t.mock.timers.enable({apis: ['setTimeout']});
  let settled = null;
  const run = client.runTest('speed', {testtime: 8000});
  run.then(() => (settled = 'resolved'), (e) => (settled = e));
  const turn = () => new Promise((r) => setImmediate(r));
  for (const m of [created, started, progress]) {
    t.mock.timers.tick(119999);
    await turn();
    assert.equal(settled, null, 'a message within the time-out keeps the test going');
    socket.receive(m);
  }
  t.mock.timers.tick(119999);
  await turn();
  assert.equal(settled, null);
  t.mock.timers.tick(1);
  await turn();
  assert.ok(settled instanceof ZorviError, `rejected: ${settled}`);
  assert.equal(settled.code, 'timeout');
  assert.match(settled.message, /sent nothing for 120000 ms/);
  assert.equal(settled.details.partial.messages.length, 3);
  assert.equal(socket.closedByClient, true, 'the connection closes, which ends the agent\'s test');
  assert.equal(client.busy, false);
});

test('runTest: the idle time-out is the client\'s or the call\'s; 0 turns it off', async (t) => {
  const {client, socket} = await connected({testIdleTimeoutMs: 5000});
  t.mock.timers.enable({apis: ['setTimeout']});
  const turn = () => new Promise((r) => setImmediate(r));
  let settled = null;
  client.runTest('speed', {}, {idleTimeoutMs: 0}).catch((e) => (settled = e));
  t.mock.timers.tick(3600 * 1000);
  await turn();
  assert.equal(settled, null, 'no idle time-out');
  client.cancel();
  await turn();
  assert.equal(settled.code, 'cancelled');
  assert.equal(socket.closedByClient, true);

  await client.connect({prefer: 'ws'});
  settled = null;
  client.runTest('speed', {}).catch((e) => (settled = e));
  t.mock.timers.tick(4999);
  await turn();
  assert.equal(settled, null);
  t.mock.timers.tick(1);
  await turn();
  assert.equal(settled?.code, 'timeout');
});

test('fetchFile: text, binary and a failure, as recorded', async () => {
  const {client, socket} = await connected();
  const files = {
    'hello.txt': 'file-string',
    'blob.bin': 'file-binary',
    'missing.txt': 'file-failed'
  };
  FakeWebSocket.onSend = (text, s) => {
    const m = parseMessage(text);
    if (m.type !== 11) return;
    const name = files[m.field2.split('/').pop()];
    setImmediate(() => fixture(name).forEach((x) => s.receive(x)));
  };
  await client.selectServer('127.0.0.1:18080');
  const text = await client.fetchFile('plimsek/web/hello.txt');
  assert.deepEqual(text.name, '/plimsek/web/hello.txt');
  assert.equal(text.format, 'string');
  assert.equal(text.text, 'Hello from the test server.\nSecond line, with & and = inside.\n');
  assert.equal(text.bytes.length, 62);
  const bin = await client.fetchFile('plimsek/web/blob.bin');
  assert.equal(bin.format, 'binary');
  assert.deepEqual([...bin.bytes], [0, 1, 2, 127, 128, 254, 255, 90, 111, 114, 118, 105, 10]);
  assert.equal(bin.text, undefined);
  await assert.rejects(client.fetchFile('plimsek/web/missing.txt'), (e) => {
    isError('file-failed')(e);
    assert.equal(e.details.status, 404);
    assert.match(e.details.text, /^missing\.txt failed to resolve \(404\)/);
    return true;
  });
  assert.deepEqual(socket.sent, [
    fixtureRequests('file-string')[0],
    ...['file-string', 'file-binary', 'file-failed'].map((n) => fixtureRequests(n)[1]),
  ]);
});

const chunk =
    (name, format, length, start, data, eof,
     size = format === 'binary' ? data.length / 2 : data.length) => {
      const f1 = `msgtype=filedata&filename=${name}&format=${format}&length=${length}&chunkstart=${
          start}&chunksize=${size}&eof=${eof}&data=`;
      return `%%010100020021020${String(20 + f1.length).padStart(3, '0')}${f1}${data}`;
    };

test('fetchFile: chunks joined in order; bad chunks, bad hex and silence reject', async () => {
  const {client} = await connected();
  let answer = [];
  FakeWebSocket.onSend = (text, s) => setImmediate(() => answer.forEach((m) => s.receive(m)));
  const n = '/plimsek/big.bin';
  answer = [
    chunk(n, 'binary', 5, 0, '0102', 'no'), chunk(n, 'binary', 5, 2, 'FF00', 'no'),
    chunk(n, 'binary', 5, 4, '7f', 'yes')
  ];
  assert.deepEqual([...(await client.fetchFile('big.bin')).bytes], [1, 2, 255, 0, 127]);

  const cases = [
    [[chunk(n, 'binary', 4, 2, '0102', 'yes')], 'bad-file'],  // a chunk missing
    [
      [chunk(n, 'binary', 4, 2, '0304', 'no'), chunk(n, 'binary', 4, 0, '0102', 'yes')], 'bad-file'
    ],                                                         // swapped
    [[chunk(n, 'binary', 2, 0, '010', 'yes', 2)], 'bad-hex'],  // odd length
    [[chunk(n, 'binary', 2, 0, '01ZZ', 'yes')], 'bad-hex'],
    [[chunk(n, 'binary', 3, 0, '0102', 'yes')], 'bad-file'],     // short of the announced length
    [[chunk(n, 'binary', 2, 0, '0102', 'yes', 3)], 'bad-file'],  // not the announced chunk size
    [[chunk('/plimsek/other.bin', 'binary', 2, 0, '0102', 'yes')], 'timeout'],  // not ours
    [[], 'timeout'],  // a 403 or an empty body: the agent sends nothing
  ];
  for (const [messages, code] of cases) {
    answer = messages;
    await assert.rejects(client.fetchFile('plimsek/big.bin', {timeoutMs: 50}), isError(code));
  }
  // The connection drops while a file comes.
  answer = [chunk(n, 'binary', 4, 0, '0102', 'no')];
  const p = client.fetchFile('big.bin');
  setTimeout(() => FakeWebSocket.sockets.at(-1).drop(), 10);
  await assert.rejects(p, isError('agent-lost'));
});

// Random texts: bytes, marked headers with random digits and offsets, bits of real messages.
function garbage(rnd, samples) {
  const pick = (a) => a[Math.floor(rnd() * a.length)];
  const digits = (k) => Array.from({length: k}, () => Math.floor(rnd() * 10)).join('');
  const kind = Math.floor(rnd() * 6);
  if (kind === 0)
    return Array
        .from(
            {length: Math.floor(rnd() * 60)},
            () => String.fromCharCode(Math.floor(rnd() * 0x10000)))
        .join('');
  if (kind === 1)
    return '%%' + digits(Math.floor(rnd() * 24)) +
        pick(['', '&', '=', 'cbw=x&d=q', '100&', 'tt=cp']);
  if (kind === 2) {
    const s = pick(samples);
    const a = Math.floor(rnd() * s.length);
    return s.slice(0, a) + String.fromCharCode(Math.floor(rnd() * 128)) + s.slice(a + 1);
  }
  if (kind === 3)
    return pick([null, undefined, 42, {}, new ArrayBuffer(3), new Uint8Array([37, 37, 48])]);
  if (kind === 4)
    return '%%0101000' + pick(['104', '107', '120', '150', '400', '200', '510', '999', '249']) +
        pick(['01', '00', '21']) + '020' + digits(3) + pick(samples).slice(20);
  return pick(samples).slice(0, Math.floor(rnd() * 40));
}

test(
    'garbage: random messages never throw; they are kept aside and the run still ends right',
    async () => {
      const samples = ['speed', 'route', 'firewall', 'capacity', 'voip', 'dhcp'].flatMap(
          (n) => fixture(n).slice(0, 40));
      const rnd = random(17);
      for (let i = 0; i < 20000; i++) {
        const g = garbage(rnd, samples);
        const m = parseMessage(g);
        assert.ok(['page', 'text', 'garbage'].includes(m.kind));
      }
      const {client} = await connected();
      const clean = fixture('firewall');
      const mixed = [];
      for (const m of clean.slice(0, -1)) {
        mixed.push(m);
        // Nothing that could end the test early: no report id, no closing trio.
        for (let k = 0; k < 3; k++) {
          const g = garbage(rnd, samples);
          const p = parseMessage(g);
          if (p.kind === 'page' && [102, 107, 120, 400, 500].includes(p.code)) continue;
          mixed.push(g);
        }
      }
      mixed.push(clean.at(-1));
      replayOnTest(mixed);
      const r = await client.runTest('firewall', {testto: '127.0.0.1:18080'});
      assert.equal(r.reportId, 7);
      assert.equal(r.summary.openCount, 5);
      assert.ok(r.garbage.length > 0);
      assert.equal(r.messages.length, mixed.length);
      // Garbage with no test running, and while a reply is awaited.
      const socket = FakeWebSocket.sockets.at(-1);
      for (let i = 0; i < 500; i++) socket.receive(garbage(rnd, samples));
      FakeWebSocket.onSend = (t, s) => setImmediate(() => {
        for (let i = 0; i < 50; i++) {
          const g = garbage(rnd, samples);
          if (parseMessage(g).code !== 999) s.receive(g);
        }
        s.receive('%%0101000999010200005.46');
      });
      assert.equal(await client.version(), '5.46');
    });

test('a callback that throws does not stop the run', async () => {
  const {client} = await connected();
  replayOnTest(fixture('dhcp'));
  const r = await client.runTest('dhcp', {}, {
    onProgress: () => {
      throw new Error('page bug');
    },
  });
  assert.equal(r.reportId, 10);
  assert.ok(r.callbackErrors.length > 0);
  assert.equal(r.callbackErrors[0], 'page bug');
});

test('an agent that refuses the site: open, then close 1008 rejects "refused", not agent-lost',
     async () => {
       const {client, socket} = await connected();
       let closeEvent = null;
       client.addEventListener('close', (e) => (closeEvent = e));
       const asked = client.version();
       socket._closeEvent(1008, 'origin not allowed');
       await assert.rejects(asked, (e) => {
         isError('refused')(e);
         assert.equal(e.message, 'the agent refused this site');
         assert.equal(e.details.code, 1008);
         assert.equal(e.details.reason, 'origin not allowed');
         return true;
       });
       assert.equal(closeEvent.refused, true);
       assert.equal(closeEvent.code, 1008);
       assert.equal(client.connected, false);
       // Another close code is still a lost agent.
       const again = await connected();
       const lost = again.client.version();
       again.socket.drop();
       await assert.rejects(lost, isError('agent-lost'));
     });
