// Each test type's progress and result texts, as the agent sent them in the recorded runs.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {classifyMessage, parseCapacityCycle, parseDhcpOffer, parseDhcpResult, parseFirewallProgress, parseFirewallResult, parseMessage, parseReportText, parseRouteText, parseSpeedResult, parseVoipResult} from '../zorvi-client.js';

import {fixture} from './support.mjs';

// The events of a recorded run, in order.
const events = (name, family = name) =>
    fixture(name).map((raw) => classifyMessage(parseMessage(raw), family));
const ofKind = (evs, kind) => evs.filter((e) => e.kind === kind);

test('speed: progress per direction with its rate, two results, audit and report id', () => {
  const evs = events('speed');
  assert.deepEqual(
      evs.filter((e) => e.kind !== 'progress').map((e) => e.kind),
      [
        'text', 'text', 'started', 'direction-end', 'result', 'direction-start', 'direction-end',
        'result', 'audit', 'report'
      ],
  );
  const progress = ofKind(evs, 'progress');
  assert.equal(progress.length, 211);
  assert.deepEqual(
      progress[0],
      {kind: 'progress', percent: 0, fields: {cbw: '-1', d: 'd'}, kbps: null, direction: 'd'});
  assert.ok(progress.some((p) => p.kbps === 19888133 && p.direction === 'd'));
  assert.ok(progress.some((p) => p.kbps === 15097397 && p.direction === 'u'));
  const down = progress.filter((p) => p.direction === 'd');
  assert.ok(
      down.every((p, i) => i === 0 || p.percent >= down[i - 1].percent), 'percent never falls');

  const [d, u] = ofKind(evs, 'result');
  assert.equal(d.direction, 'd');
  assert.equal(d.speed.bwKbps, 18921280);
  assert.equal(d.speed.qosPercent, 71.3);
  assert.equal(d.speed.lineKbps, 18921280);
  assert.equal(d.speed.maxPauseMs, 42);
  assert.equal(d.speed.forcedIdlePercent, 97);
  assert.equal(d.speed.concurrency, 36.1);
  assert.equal(d.speed.transport, 'socket');
  assert.equal(d.speed.sessions, 1);
  assert.equal(d.speed.mtu, 65535);
  assert.deepEqual(d.speed.rtt, {minMs: 1, avgMs: 1, maxMs: 1, samplesMs: [1, 1, 1, 1, 1]});
  assert.equal(d.speed.moreFollows, true);
  assert.deepEqual(d.speed.unmeasured, []);
  assert.equal(u.direction, 'u');
  assert.equal(u.speed.bwKbps, 15465710);
  assert.equal(u.speed.qosPercent, 92.1);
  assert.equal(u.speed.routeKbps, 524280);
  assert.equal(u.speed.moreFollows, false);
  assert.ok(ofKind(evs, 'audit')[0].text.startsWith('\n\nSpeed Test Audit\n'));
  assert.equal(ofKind(evs, 'report')[0].report.reportId, 1);
});

test(
    'speed: unmeasured values, repeated RTT keys and an efficiency result without a direction',
    () => {
      const r =
          parseSpeedResult('&dir=u&bw=error&qos=x&rmin=error&rsam=error&rmin=3&type=ftp&mtu=1500');
      assert.equal(r.bwKbps, null);
      assert.equal(r.qosPercent, null);
      assert.equal(r.rtt.minMs, 3);  // the last occurrence counts
      assert.deepEqual(r.rtt.samplesMs, []);
      assert.equal(r.transport, null);
      assert.equal(r.mtu, 1500);
      assert.deepEqual(r.unmeasured, ['bw', 'qos']);

      const evs = events('efficiency');
      const [res] = ofKind(evs, 'result');
      assert.equal(res.direction, undefined);
      assert.equal(res.speed.bwKbps, 39811179);
      assert.equal(res.speed.qosPercent, 83.5);
      assert.equal(res.speed.concurrency, 1);
      assert.deepEqual(res.speed.rtt.samplesMs, [1, 1, 1, 1, 1]);
      const progress = ofKind(evs, 'progress');
      assert.equal(progress.length, 107);
      assert.ok(progress.every((p) => p.direction === undefined));
      assert.ok(progress.some((p) => p.kbps === 37872202));
      assert.deepEqual(ofKind(evs, 'report')[0].report, {
        reportId: 2,
        groupId: null,
        connectionType: null,
        proxy: null,
        httpUsed: 0,
      });
    });

test(
    'capacity: each direction announced, its finished streams, results with packet figures', () => {
      const evs = events('capacity');
      const starts = ofKind(evs, 'direction-start');
      assert.deepEqual(starts.map((e) => e.direction), ['d', undefined, 'u']);
      const cycles = ofKind(evs, 'progress').filter((e) => e.cycle).map((e) => e.cycle);
      assert.deepEqual(cycles, [
        {
          direction: 'd',
          cycle: 1,
          attemptedBps: 3200000,
          achievedBps: 3203203,
          lossPercent: 0,
          attemptedPps: 400,
          achievedPps: 400
        },
        {
          direction: 'u',
          cycle: 1,
          attemptedBps: 3200000,
          achievedBps: 3203203,
          lossPercent: 0,
          attemptedPps: 400,
          achievedPps: 400
        },
      ]);
      const results = ofKind(evs, 'result');
      assert.deepEqual(results.map((r) => r.capacity), [
        {
          direction: 'd',
          bwKbps: 3201,
          qosPercent: 99,
          packetsPerSecond: 400,
          packetSize: 1000,
          moreFollows: true
        },
        {
          direction: 'u',
          bwKbps: 3201,
          qosPercent: 99,
          packetsPerSecond: 400,
          packetSize: 1000,
          moreFollows: false
        },
      ]);
      // The notes after the report id are plain texts.
      assert.deepEqual(
          evs.slice(-2).map((e) => e.text), ['Down Handle Deleted', 'Upstream Handle Deleted']);
      assert.equal(parseCapacityCycle('cbw=3203&d=d'), null);
      assert.equal(parseCapacityCycle('tc=2&tbw=100&abw=error&ls=1.5&d=u').achievedBps, null);
    });

test('voip: percent only while it runs; both streams, RTT, SIP and ALG in the result', () => {
  const evs = events('voip');
  assert.deepEqual(
      ofKind(evs, 'engine-step').map((e) => e.step),
      ['initialising', 'waiting-for-server', 'step']);
  const progress = ofKind(evs, 'progress');
  assert.equal(progress[0].percent, 0);
  assert.deepEqual(progress[0].fields, {});
  assert.equal(ofKind(evs, 'direction-end').length, 1);  // "…0401020000100"
  const [res] = ofKind(evs, 'result');
  const v = res.voip;
  for (const s of [v.upstream, v.downstream]) {
    assert.equal(s.jitterAvgMs, 0);
    assert.equal(s.jitterMaxMs, 0);
    assert.equal(s.orderPercent, 100);
    assert.equal(s.lossPercent, 0);
    assert.equal(s.discardsPercent, 0);
    assert.equal(s.mos, 4.3);
    assert.equal(s.packets, 100);
    assert.equal(s.lostPackets, 0);
    assert.equal(s.jitterSeriesMs.length, 100);
  }
  assert.deepEqual(v.rtt, {minMs: 1, avgMs: 1, maxMs: 1, samplesMs: [1, 1, 1]});
  assert.deepEqual(v.sip, {registerMs: 0, inviteMs: 0, byeMs: 0});
  assert.equal(v.alg, 'not-detected');
  assert.equal(v.lines, 1);
  assert.equal(ofKind(evs, 'report')[0].report.reportId, 4);

  // Lost and late packets, a missing stream, the notices (400 messages).
  const w = parseVoipResult('&uploss=2.5&mos=error&vlu=0.00,-,1.50,?&jdu=-1.00,-,2.50,?&alg=n/a');
  assert.deepEqual([w.upstream.packets, w.upstream.lostPackets], [3, 1]);
  assert.deepEqual(w.upstream.jitterSeriesMs, [-1, null, 2.5, null]);
  assert.equal(w.upstream.lossPercent, 2.5);
  assert.equal(w.upstream.mos, null);
  assert.equal(w.downstream.packets, 0);
  assert.equal(w.alg, 'not-checked');
  const notice = classifyMessage(
      parseMessage('%%010100040001020000The MOS score could not be retrieved'), 'voip');
  assert.deepEqual(
      notice,
      {kind: 'error', code: 400, text: 'The MOS score could not be retrieved', notice: true});
});

test('firewall: the port count, each port under test, the open and blocked lists', () => {
  const evs = events('firewall');
  const started = ofKind(evs, 'started')[0];
  assert.deepEqual(started.firewall, {totalPorts: 6});
  const ticks = ofKind(evs, 'progress').map((e) => [e.percent, e.firewall]);
  assert.deepEqual(ticks.slice(0, 5), [
    [0, {open: 0, blocked: 0, port: 20000, protocol: 'TCP', attempts: 2, blockComplete: false}],
    [17, {open: 1, blocked: 0, port: 20001, protocol: 'TCP', attempts: 2, blockComplete: false}],
    [50, {open: 3, blocked: 0, port: 1000, protocol: 'TCP', attempts: 1, blockComplete: false}],
    [67, {open: 3, blocked: 1, port: 20010, protocol: 'UDP', attempts: 2, blockComplete: false}],
    [100, {open: 5, blocked: 1, port: null, protocol: null, attempts: null, blockComplete: true}],
  ]);
  const [res] = ofKind(evs, 'result');
  assert.deepEqual(res.firewall, {
    open: [
      {port: 20000, protocol: 'TCP'},
      {port: 20001, protocol: 'TCP'},
      {port: 20002, protocol: 'TCP'},
      {port: 20010, protocol: 'UDP'},
      {port: 20011, protocol: 'UDP'},
    ],
    blocked: [{port: 1000, protocol: 'TCP'}],
    openCount: 5,
    blockedCount: 1,
  });
  assert.deepEqual(ofKind(evs, 'report')[0].report, {
    reportId: 7,
    groupId: 5,
    connectionType: '--',
    proxy: false,
    httpUsed: null,
  });
  assert.deepEqual(parseFirewallProgress('po=error&pb=error'), {
    open: null,
    blocked: null,
    port: null,
    protocol: null,
    attempts: null,
    blockComplete: false,
  });
  assert.deepEqual(parseFirewallResult('op=&bp=&popen=0&pblock=0'), {
    open: [],
    blocked: [],
    openCount: 0,
    blockedCount: 0,
  });
});

test('route: two traces, the hop table filling in, a report id per trace', () => {
  const evs = events('route');
  const results = ofKind(evs, 'result');
  assert.deepEqual(results.map((r) => [r.direction, r.route.address, r.route.pingsPerHop]), [
    ['from', '127.0.0.1:18080', 2],
    ['to', '127.0.0.1', 2],
  ]);
  assert.deepEqual(results[0].route.hops, [
    {
      index: 0,
      address: '127.0.0.1',
      finished: false,
      avgMs: 1,
      maxMs: 1,
      minMs: 1,
      lossPercent: 0,
      name: '-',
      nwho: '-',
      geo: '-'
    },
  ]);
  assert.equal(results[1].route.hops.length, 1);
  assert.equal(results[1].route.hops[0].address, '127.0.0.1');
  // Live rows: empty while tracing, then the hop.
  const live = ofKind(evs, 'progress').filter((e) => e.route);
  assert.equal(live[0].route.hops.length, 0);
  assert.ok(live.some((e) => e.route.hops.length === 1 && e.direction === 'from'));
  assert.deepEqual(ofKind(evs, 'report').map((e) => e.report.reportId), [1, 2]);
  assert.equal(ofKind(evs, 'audit').length, 2);

  // Rows as the agent writes them: a hop that answered, one that did not.
  const t = parseRouteText(
      'bi=no&dir=to&address=10.77.3.2&pph=4&hopdata=0,10.77.1.1,0,2,5,1,0,gw.lan,-,-;' +
      '1,-,1,-1,-1,-1,100,-,-,-;');
  assert.equal(t.bidirectional, false);
  assert.deepEqual(
      t.hops.map(
          (h) =>
              [h.index, h.address, h.finished, h.avgMs, h.maxMs, h.minMs, h.lossPercent, h.name]),
      [[0, '10.77.1.1', false, 2, 5, 1, 0, 'gw.lan'], [1, '-', true, -1, -1, -1, 100, '-']]);
  assert.equal(parseRouteText('po=1'), null);
});

test('dhcp: no server on the segment, the requested codes, the two-digit report form', () => {
  const evs = events('dhcp');
  const [res] = ofKind(evs, 'result');
  assert.deepEqual(
      res.dhcp, {offered: false, requested: [1, 3, 6, 15], received: [], unreadable: false});
  assert.ok(ofKind(evs, 'audit')[0].text.includes('DHCP server not detected'));
  assert.equal(ofKind(evs, 'report')[0].report.reportId, 10);
  assert.deepEqual(parseDhcpResult('&ip=1&optreq=1+3&optrec=53+54+1+3'), {
    offered: true,
    requested: [1, 3],
    received: [53, 54, 1, 3],
    unreadable: false,
  });
  assert.equal(parseDhcpResult('&ip=-1&optreq=-1&optrec=-1').unreadable, true);
  assert.deepEqual(
      parseDhcpOffer('x\nOffer: address 10.88.0.101, server 10.88.0.1, relay 0.0.0.0\n'), {
        address: '10.88.0.101',
        server: '10.88.0.1',
        relay: '0.0.0.0',
      });
});

test('unknown type and parameter errors: the closing trio, the 400 text', () => {
  assert.deepEqual(
      events('unknown-type', 'other').map((e) => e.kind), ['unknown-type', 'end', 'end']);
  const bad = events('bad-param', 'speed');
  assert.deepEqual(bad.map((e) => e.kind), ['text', 'text', 'error']);
  assert.equal(bad[2].code, 400);
  assert.ok(bad[2].text.startsWith('The parameters used for the test are invalid.'));
  assert.equal(bad[2].notice, undefined);
  assert.deepEqual(parseReportText('repid=-1&pxy=1'), {
    reportId: -1,
    groupId: null,
    connectionType: null,
    proxy: true,
    httpUsed: null,
  });
});

test('route across a router: two hops each way, the addresses of both sides', () => {
  const evs = events('route-hops', 'route');
  const results = ofKind(evs, 'result');
  assert.deepEqual(
      results.map(
          (r) => [r.direction, r.route.address, r.route.hops.map((h) => [h.index, h.address])]),
      [
        ['from', '10.77.42.2:18080', [[0, '10.77.42.1'], [1, '10.77.41.2']]],
        ['to', '10.77.42.2', [[0, '10.77.41.1'], [1, '10.77.42.2']]],
      ]);
  // The server's trace rounds up to whole ms; the agent's own measures below 1 ms as 0.
  assert.deepEqual(results[0].route.hops.map((h) => [h.avgMs, h.minMs, h.maxMs, h.lossPercent]), [
    [1, 1, 1, 0],
    [1, 1, 1, 0],
  ]);
  assert.deepEqual(
      results[1].route.hops.map((h) => [h.avgMs, h.lossPercent, h.finished]),
      [[0, 0, true], [0, 0, true]]);
  assert.ok(results[0].route.hops.every((h) => !h.finished));
  // The table fills in while the agent traces.
  const live = ofKind(evs, 'progress').filter((e) => e.route && e.direction === 'to');
  assert.ok(live.some((e) => e.route.hops.length === 0));
  assert.ok(live.some((e) => e.route.hops.length === 2));
  assert.deepEqual(ofKind(evs, 'report').map((e) => e.report.reportId), [1, 2]);
});

test('dhcp with a server on the segment: the offer, its option codes, its addresses', () => {
  const evs = events('dhcp-offer', 'dhcp');
  const [res] = ofKind(evs, 'result');
  assert.deepEqual(res.dhcp, {
    offered: true,
    requested: [1, 3, 6, 15],
    received: [53, 54, 51, 58, 59, 1, 28, 15, 6, 3],
    unreadable: false,
  });
  const audit = ofKind(evs, 'audit')[0].text;
  const offer = parseDhcpOffer(audit);
  assert.equal(offer.server, '10.77.41.1');
  assert.match(offer.address, /^10\.77\.41\.(1[0-4][0-9]|150)$/);
  assert.equal(ofKind(evs, 'report')[0].report.reportId, 3);
});
