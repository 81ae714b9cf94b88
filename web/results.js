// The results of a finished test as tables, one renderer per test type. Every value comes from
// the agent's result texts and is shown as text; a value the agent could not measure ("error")
// is shown as "error", a missing one as "–".

import {el, table} from './dom.js';
import {parseParams} from './zorvi-client.js';

const kNone = '–';

export function mbps(kbps, digits = 2) {
  const n = Number(kbps);
  if (kbps === undefined || kbps === '' || !Number.isFinite(n) || n < 0) return kNone;
  if (n >= 1e6) return `${(n / 1e6).toFixed(digits)} Gbit/s`;
  return `${(n / 1000).toFixed(digits)} Mbit/s`;
}

function raw(v, unit = '') {
  if (v === undefined || v === null || v === '') return kNone;
  if (v === 'error') return 'error';
  return unit ? `${v} ${unit}` : String(v);
}

function num(v, digits, unit) {
  const n = Number(v);
  if (v === 'error') return 'error';
  if (v === undefined || v === '' || !Number.isFinite(n)) return kNone;
  return `${n.toFixed(digits)}${unit ? ' ' + unit : ''}`;
}

function triple(f, a, b, c, unit) {
  if ([a, b, c].every((k) => f[k] === undefined)) return kNone;
  return `${[a, b, c].map((k) => raw(f[k])).join(' / ')} ${unit}`;
}

function directionName(d) {
  if (d === 'd' || d === 'down') return 'Download';
  if (d === 'u' || d === 'up') return 'Upload';
  return d ? String(d) : 'Download';
}

// Lists keyed by direction, in the order they came.
function byDirection(results) {
  return results.map(
      (r) => ({name: directionName(r.direction ?? r.fields?.dir), f: r.fields || {}}));
}

function metricTable(dirs, metrics) {
  const rows = metrics.map(([title, fn]) => [title, ...dirs.map((d) => fn(d.f))]);
  return table(['', ...dirs.map((d) => d.name)], rows);
}

function speed(result) {
  const dirs = byDirection(result.results);
  if (!dirs.length) return null;
  return metricTable(dirs, [
    ['Throughput', (f) => mbps(f.bw)],
    ['Quality of service', (f) => num(f.qos, 1, '%')],
    ['Route speed', (f) => mbps(f.route)],
    ['Max / avg pause', (f) => triple2(f, 'mp', 'ap', 'ms')],
    ['RTT min / avg / max', (f) => triple(f, 'rmin', 'ravg', 'rmax', 'ms')],
    ['Sessions', (f) => raw(f.sktused)],
    ['Transport', (f) => raw(f.type)],
    ['Forced idle', (f) => raw(f.fi, '%')],
    ['MTU', (f) => raw(f.mtu)],
  ]);
}

function triple2(f, a, b, unit) {
  if (f[a] === undefined && f[b] === undefined) return kNone;
  return `${raw(f[a])} / ${raw(f[b])} ${unit}`;
}

function capacity(result) {
  const dirs = byDirection(result.results);
  const parts = [];
  if (dirs.length) {
    parts.push(metricTable(dirs, [
      ['Capacity', (f) => mbps(f.bw)],
      ['Quality of service', (f) => raw(f.qos, '%')],
      ['Packets per second', (f) => raw(f.pps)],
    ]));
  }
  return parts;
}

function voip(result) {
  const f = result.results[0]?.fields;
  if (!f) return null;
  const sip = (v) => (v === undefined ? kNone : Number(v) < 0 ? 'not run' : `${v} ms`);
  const alg = {
    Y: 'detected',
    N: 'not detected',
    NA: 'not checked',
    'n/a': 'not checked',
    Err: 'check failed'
  }[f.alg] ??
      raw(f.alg);
  return [
    table(
        ['', 'Upstream', 'Downstream'],
        [
          [
            'Jitter avg / max', `${raw(f.upavgjit)} / ${raw(f.upmaxjit)} ms`,
            `${raw(f.dwavgjit)} / ${raw(f.dwmaxjit)} ms`
          ],
          ['Loss', raw(f.uploss, '%'), raw(f.dwloss, '%')],
          ['In order', raw(f.uporder, '%'), raw(f.dworder, '%')],
          ['Discarded (late)', raw(f.updisc, '%'), raw(f.dwdisc, '%')],
          ['MOS', raw(f.mos), raw(f.dmos)],
        ]),
    table(
        null,
        [
          ['RTT min / avg / max', triple(f, 'rttmin', 'rttav', 'rttmax', 'ms')],
          ['SIP REGISTER / INVITE / BYE', `${sip(f.reg)} / ${sip(f.inv)} / ${sip(f.bye)}`],
          ['SIP ALG (rewriting)', alg],
          ['Lines', raw(f.lines)],
        ]),
  ];
}

// "41200:TCP;41201:TCP;5060:UDP" → { TCP: [41200, 41201], UDP: [5060] }
export function portList(text) {
  const out = {TCP: [], UDP: []};
  for (const item of String(text || '').split(';')) {
    const [p, proto] = item.split(':');
    if (p && proto && out[proto.toUpperCase()]) out[proto.toUpperCase()].push(Number(p));
  }
  return out;
}

// [80, 81, 82, 90] → "80–82, 90"
export function runs(ports) {
  const s = [...ports].sort((a, b) => a - b), out = [];
  for (let i = 0; i < s.length; i++) {
    let j = i;
    while (j + 1 < s.length && s[j + 1] === s[j] + 1) j++;
    out.push(i === j ? String(s[i]) : `${s[i]}–${s[j]}`);
    i = j;
  }
  return out.join(', ') || 'none';
}

function firewall(result) {
  const f = result.results[result.results.length - 1]?.fields;
  if (!f) return null;
  const open = portList(f.op), blocked = portList(f.bp);
  return table(
      ['Protocol', 'Open', 'Blocked'],
      [
        ['TCP', runs(open.TCP), runs(blocked.TCP)],
        ['UDP', runs(open.UDP), runs(blocked.UDP)],
        ['Total', raw(f.popen), raw(f.pblock)],
      ],
      {class: 'data ports'});
}

// "index,address,null,avg,max,min,loss,name,nwho,geo;..." → hop objects
export function hops(text) {
  return String(text || '').split(';').filter((h) => h.trim()).map((h) => {
    const c = h.split(',');
    return {index: c[0], address: c[1], avg: c[3], max: c[4], min: c[5], loss: c[6], name: c[7]};
  });
}

export function hopNumber(index) {
  const n = Number(index);
  if (n === 999) return '…';
  if (n === 1000) return 'end';
  return Number.isFinite(n) ? String(n + 1) : raw(index);
}

export function hopTable(list, caption) {
  const ms = (v) => (v === undefined || Number(v) < 0 ? '*' : v);
  return table(
      ['Hop', 'Address', 'Min', 'Avg', 'Max', 'Loss', 'Name'],
      list.map(
          (h) =>
              [hopNumber(h.index), raw(h.address), ms(h.min), ms(h.avg), ms(h.max),
               raw(h.loss, '%'), raw(h.name === '-' ? '' : h.name)]),
      {caption, class: 'data hops'});
}

// Who traced a route result: 'client' (this machine) or 'server'. The agent writes dir=to for
// its own trace after the server's, but a one-way trace the page asked of this machine
// (bidirectional=no with tracefrom=CLIENT) comes as dir=from all the same. params: the page
// parameters of the request.
export function routeTracer(f, params = {}) {
  if (f.dir === 'to') return 'client';
  if (f.bi === 'no' && params.tracefrom === 'CLIENT') return 'client';
  return 'server';
}

// The server's trace carries the server's own address (the test server as the page named it);
// this machine's trace the address it traced to.
export function routeCaption(f, params = {}) {
  const where = raw(f.address);
  return routeTracer(f, params) === 'client' ? `From this machine to ${where}` :
                                               `From the test server (${where}) to this machine`;
}

function route(result) {
  const params = parseParams(result.request).fields;
  return result.results.map(
      (r) => hopTable(hops(r.fields?.hopdata), routeCaption(r.fields || {}, params)));
}

function dhcp(result) {
  const f = result.results[0]?.fields;
  if (!f) return null;
  const offer = {
    1: 'yes: a DHCP server offered an address',
    0: 'no offer',
    '-1': 'unreadable'
  }[f.ip] ??
      raw(f.ip);
  const m = /Offer: address (\S+), server (\S+), relay (\S+)/.exec(result.audit || '');
  const codes = (t) =>
      (t === undefined || t === '' ? 'none' :
           t === '-1'              ? 'unreadable' :
                                     t.split('+').join(', '));
  const rows = [['DHCP offer', offer]];
  if (m) rows.push(['Offered address', m[1]], ['Server address', m[2]], ['Relay address', m[3]]);
  rows.push(['Requested options', codes(f.optreq)], ['Offered options', codes(f.optrec)]);
  return table(null, rows);
}

const kRenderers = {
  speed,
  efficiency: speed,
  capacity,
  voip,
  firewall,
  route,
  dhcp
};

// The result tables of a finished test (a list of elements, maybe empty).
export function renderResults(type, result, live) {
  const out = kRenderers[type]?.(result, live);
  const list = (Array.isArray(out) ? out : [out]).filter(Boolean);
  if (!list.length && !(result.errors || []).length) {
    list.push(el('p', {class: 'muted'}, 'The agent sent no results for this test.'));
  }
  return list;
}
