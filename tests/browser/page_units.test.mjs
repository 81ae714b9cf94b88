// The test page's pure parts under node (no browser): the page parameters each form builds,
// the form checks, the port lists and hop rows of the results, the chart's axis steps.

import assert from 'node:assert/strict';
import {test} from 'node:test';

import {ticks} from '../../web/chart.js';
import {hopNumber, hops, mbps, portList, routeCaption, runs} from '../../web/results.js';
import {checkValues, portRanges, TESTS} from '../../web/tests.js';

const byType = (type) => TESTS.find((t) => t.type === type);
const defaults = (t) => Object.fromEntries(t.fields.map((f) => [f.key, f.value]));

test('every form\'s defaults pass its own checks', () => {
  for (const t of TESTS) assert.equal(checkValues(t, defaults(t)), '', t.type);
});

test('page parameters built from the forms', () => {
  const cases = [
    [
      'speed', {sessions: '4'},
      {testtime: 8000, displayspeed: 'end', numsockets: '4', numusockets: '4', downtype: 'socket'}
    ],
    ['speed', {doupload: false}, {dodownload: 'yes', doupload: 'no'}],
    [
      'firewall', {tcp: '80, 8000-8010', udp: '5061-5060', attempts: 3, timeout: 1000, check: true},
      {testports: '80/80/tcp/3/x/1000/yes+8000/8010/tcp/3/x/1000/yes+5060/5061/udp/3/x/1000/yes'}
    ],
    ['route', {way: 'client'}, {bidirectional: 'no', tracefrom: 'CLIENT', pingsperhop: 4}],
    ['route', {way: 'both'}, {pingtimeout: 2000}],
    // The agent has the server trace only when tracefrom is left out.
    ['route', {way: 'server'}, {bidirectional: 'no', tracefrom: undefined}],
    ['dhcp', {options: '1, 3;6 15'}, {options: '1+3+6+15', retry: 2, timeo: 4}],
    ['capacity', {dodownload: false}, {dodownload: 'no', doupload: 'yes', udppacketsize: 1000}],
    ['voip', {}, {siptests: 'RIB', siptype: 'udp', lines: 1}],
  ];
  for (const [type, change, want] of cases) {
    const t = byType(type);
    const p = t.params({...defaults(t), ...change});
    for (const [k, v] of Object.entries(want)) assert.equal(p[k], v, `${type} ${k}`);
    if (type === 'route' && change.way === 'both') assert.equal(p.bidirectional, undefined);
  }
});

test('form checks refuse what the agent would refuse', () => {
  const refused = [
    ['speed', {testtime: '999'}],
    ['speed', {testtime: 'abc'}],
    ['speed', {sessions: '65'}],
    ['speed', {dodownload: false, doupload: false}],
    ['capacity', {udppacketsize: '45'}],
    ['firewall', {tcp: '80x'}],
    ['firewall', {tcp: '70000'}],
    ['firewall', {tcp: '', udp: ''}],
    ['dhcp', {options: '1, 256'}],
    ['voip', {dscp: '64'}],
    ['route', {pingsperhop: '31'}],
  ];
  for (const [type, change] of refused) {
    const t = byType(type);
    assert.notEqual(
        checkValues(t, {...defaults(t), ...change}), '', `${type} ${JSON.stringify(change)}`);
  }
  assert.deepEqual(portRanges('90-80, 7'), [[80, 90], [7, 7]]);
  assert.equal(portRanges('0'), null);
});

test('result texts: port lists, runs, hop rows, rates', () => {
  assert.deepEqual(portList('80:TCP;81:TCP;5060:UDP;x'), {TCP: [80, 81], UDP: [5060]});
  assert.equal(runs([82, 80, 81, 90]), '80–82, 90');
  assert.equal(runs([]), 'none');
  const rows = hops('0,10.0.0.1,0,5,7,3,0,gw,-,-;999,-,0,-1,-1,-1,100,-,-,-;');
  assert.deepEqual(
      rows[0],
      {index: '0', address: '10.0.0.1', avg: '5', max: '7', min: '3', loss: '0', name: 'gw'});
  assert.deepEqual([hopNumber('0'), hopNumber('999'), hopNumber('1000')], ['1', '…', 'end']);
  assert.equal(mbps(912345), '912.35 Mbit/s');
  assert.equal(mbps(19211029), '19.21 Gbit/s');
  assert.equal(mbps('-1'), '–');
});

test('route captions name who traced, from the result text and the request', () => {
  const route = TESTS.find((t) => t.type === 'route');
  const asked = (way) => route.params({...defaults(route), way});
  const server = {bi: 'yes', dir: 'from', address: '10.0.0.9:8080'};
  const client = {bi: 'yes', dir: 'to', address: '10.0.0.9'};
  const cases = [
    // both ways: the server's trace first, then this machine's
    [server, asked('both'), 'From the test server (10.0.0.9:8080) to this machine'],
    [client, asked('both'), 'From this machine to 10.0.0.9'],
    // one way: the agent says dir=from whichever side traced
    [
      {...server, bi: 'no'}, asked('server'), 'From the test server (10.0.0.9:8080) to this machine'
    ],
    [
      {bi: 'no', dir: 'from', address: '10.0.0.9'}, asked('client'), 'From this machine to 10.0.0.9'
    ],
    [{dir: 'from'}, {}, 'From the test server (–) to this machine'],
  ];
  for (const [fields, params, want] of cases) assert.equal(routeCaption(fields, params), want);
});

test('axis steps are 1, 2 or 5 times a power of ten and reach the maximum', () => {
  for (const [max, step, top] of [
           [10, 2, 10], [11.5, 5, 15], [0.8, 0.2, 0.8], [19211, 5000, 20000]]) {
    const t = ticks(max);
    assert.equal(t[0], 0);
    assert.equal(t[1], step, `step for ${max}`);
    assert.equal(t[t.length - 1], top, `top for ${max}`);
  }
});
