// zorvi-client.js: a small client for the Zorvi agent's page protocol, for a test provider's own
// web page. No dependencies; an ES module that runs in browsers and in Node >= 20.
//
//   import { ZorviClient } from './zorvi-client.js';
//   const client = new ZorviClient();
//   await client.connect();                       // wss://127.0.0.1:32660, then ws://…:32658
//   const r = await client.runTest('speed', { testto: 'tests.example.net:8080', testtime: 8000 },
//                                  { onProgress: (p) => show(p) });
//
// The agent talks in WebSocket text messages: "%%" + 18 header digits + up to two fields, and a
// few plain notes ("Speed test created"). This module reads them itself: parseMessage() for one
// message, the family readers for each test type's progress and result texts, and ZorviClient
// for the exchange. Every promise it returns settles with plain data or rejects with a
// ZorviError (code, message, details); a message it cannot read is kept as garbage and never
// throws. docs/page_protocol.md, "The JavaScript client", describes the API and the objects.

export const DEFAULT_HOST = '127.0.0.1';
export const DEFAULT_SECURE_PORT = 32660;
export const DEFAULT_PLAIN_PORT = 32658;
export const HEADER_LENGTH = 20;
// The close code of an agent that refuses the page's origin (its reason: "origin not allowed").
export const ORIGIN_REFUSED_CODE = 1008;

// ---------------------------------------------------------------------------------------------
// Errors

export class ZorviError extends Error {
  constructor(code, message, details = {}) {
    super(message || code);
    this.name = 'ZorviError';
    this.code = code;
    this.details = details;
  }
}

// ---------------------------------------------------------------------------------------------
// Messages

const DIGITS = /^[0-9]+$/;

// One message as the agent (or a page) wrote it. Never throws. Returns one of
//   { kind: 'page', marker, lead, sub, flag, code, type, start1, start2, field1, field2, body,
//     raw }                                   a "%%" (agent) or "!!" (page) message
//   { kind: 'text', text, raw }               a plain note without a header
//   { kind: 'garbage', reason, raw }          a marked message whose header cannot be read, or
//                                             data that is not text
// Positions 0-1 marker, 2-3 lead, 4-5 sub, 6-8 flag, 9-11 code, 12-13 type, 14-16 start1,
// 17-19 start2. Field 1 runs from start1 to start2 (or to the end when start2 is 0), field 2
// from start2 to the end; start1 0 means no field (then start2 must be 0 too). An offset inside
// the header or beyond the text, or start2 before start1, makes the message garbage.
export function parseMessage(raw) {
  if (typeof raw !== 'string') {
    return {kind: 'garbage', reason: 'not a text message', raw: describeRaw(raw)};
  }
  const marker = raw.slice(0, 2);
  if (marker !== '%%' && marker !== '!!') return {kind: 'text', text: raw, raw};
  if (raw.length < HEADER_LENGTH) return {kind: 'garbage', reason: 'short header', raw};
  const digits = raw.slice(2, HEADER_LENGTH);
  if (!DIGITS.test(digits)) return {kind: 'garbage', reason: 'header holds a non-digit', raw};
  const num = (from, to) => Number(raw.slice(from, to));
  const m = {
    kind: 'page',
    marker,
    lead: num(2, 4),
    sub: num(4, 6),
    flag: num(6, 9),
    code: num(9, 12),
    type: num(12, 14),
    start1: num(14, 17),
    start2: num(17, 20),
    field1: '',
    field2: '',
    body: raw.slice(HEADER_LENGTH),
    raw,
  };
  const {start1: s1, start2: s2} = m;
  if (s1 === 0) {
    if (s2 !== 0) return {kind: 'garbage', reason: 'a second field without a first', raw};
    return m;
  }
  if (s1 < HEADER_LENGTH || s1 > raw.length) {
    return {kind: 'garbage', reason: 'field 1 offset outside the text', raw};
  }
  if (s2 === 0) {
    m.field1 = raw.slice(s1);
    return m;
  }
  if (s2 < s1 || s2 > raw.length) {
    return {kind: 'garbage', reason: 'field 2 offset outside the text', raw};
  }
  m.field1 = raw.slice(s1, s2);
  m.field2 = raw.slice(s2);
  return m;
}

function describeRaw(raw) {
  if (raw === null || raw === undefined) return String(raw);
  if (typeof raw === 'object') return `[${raw.constructor?.name ?? 'object'}]`;
  return String(raw).slice(0, 200);
}

const pad = (n, width) => String(n).padStart(width, '0');

// A page request: "!!", lead/sub/flag zero, code, type, the offsets and the fields.
export function buildRequest(type, code = 0, field1, field2) {
  const f1 = field1 === undefined || field1 === null ? undefined : String(field1);
  const f2 = field2 === undefined || field2 === null ? undefined : String(field2);
  const s1 = f1 === undefined && f2 === undefined ? 0 : HEADER_LENGTH;
  const s2 = f2 === undefined ? 0 : HEADER_LENGTH + (f1 ?? '').length;
  if (s2 > 999) throw new ZorviError('bad-params', 'field 1 is too long for its offset');
  return `!!0000000${pad(code, 3)}${pad(type, 2)}${pad(s1, 3)}${pad(s2, 3)}${f1 ?? ''}${f2 ?? ''}`;
}

// The value of key in a key=value text: from the first "key=" that starts the text or follows
// an "&", up to the next "&" (or the end). Unlike a plain substring search, "bw" is not found
// inside "cbw=". fallback when the key is missing.
export function getParam(text, key, fallback = undefined) {
  if (typeof text !== 'string') return fallback;
  const search = key + '=';
  let at = 0;
  if (!text.startsWith(search)) {
    at = text.indexOf('&' + search);
    if (at < 0) return fallback;
    at += 1;
  }
  const start = at + search.length;
  const end = text.indexOf('&', start);
  return text.slice(start, end < 0 ? text.length : end);
}

// Every key=value pair of an "&"-joined text: { fields: {key: first value}, pairs: [[k, v]…] }.
// Empty pieces are skipped; a piece without "=" is a key with an empty value.
export function parseParams(text) {
  const fields = {};
  const pairs = [];
  if (typeof text !== 'string') return {fields, pairs};
  for (const piece of text.split('&')) {
    if (!piece) continue;
    const eq = piece.indexOf('=');
    const k = eq < 0 ? piece : piece.slice(0, eq);
    const v = eq < 0 ? '' : piece.slice(eq + 1);
    pairs.push([k, v]);
    if (!Object.prototype.hasOwnProperty.call(fields, k)) fields[k] = v;
  }
  return {fields, pairs};
}

// Splits a stream of newline-ended JSON strings (one message per line, the form of the
// recorded fixtures and of saved sessions) into messages, whatever pieces the stream comes in.
// Lines starting with "#" and empty lines are notes. push() returns the whole lines completed
// by the piece: { message } or { garbage, line } for a line that is not a JSON string.
export class MessageSplitter {
  constructor() { this._rest = ''; }

  static encode(message) { return JSON.stringify(String(message)) + '\n'; }

  push(piece) {
    this._rest += typeof piece === 'string' ? piece : '';
    const out = [];
    let nl;
    while ((nl = this._rest.indexOf('\n')) >= 0) {
      const line = this._rest.slice(0, nl).replace(/\r$/, '');
      this._rest = this._rest.slice(nl + 1);
      const entry = MessageSplitter._line(line);
      if (entry) out.push(entry);
    }
    return out;
  }

  // The last line when the stream ends without a newline.
  end() {
    const line = this._rest;
    this._rest = '';
    const entry = MessageSplitter._line(line);
    return entry ? [entry] : [];
  }

  static _line(line) {
    if (line.trim() === '' || line.startsWith('#')) return null;
    try {
      const v = JSON.parse(line);
      if (typeof v === 'string') return {message: v};
    } catch {
      // reported below
    }
    return {garbage: 'not a JSON string', line};
  }
}

// Upper- or lower-case hexadecimal to bytes. Throws ZorviError('bad-hex') for an odd length or
// a character that is not a hex digit.
export function hexToBytes(hex) {
  if (typeof hex !== 'string') throw new ZorviError('bad-hex', 'hex data is not text');
  if (hex.length % 2 !== 0) {
    throw new ZorviError('bad-hex', `odd number of hex digits (${hex.length})`, {
      length: hex.length,
    });
  }
  const out = new Uint8Array(hex.length / 2);
  for (let i = 0; i < out.length; i++) {
    const hi = hexValue(hex.charCodeAt(2 * i));
    const lo = hexValue(hex.charCodeAt(2 * i + 1));
    if (hi < 0 || lo < 0) {
      throw new ZorviError('bad-hex', `not a hex digit at ${hi < 0 ? 2 * i : 2 * i + 1}`, {
        offset: hi < 0 ? 2 * i : 2 * i + 1,
      });
    }
    out[i] = (hi << 4) | lo;
  }
  return out;
}

function hexValue(c) {
  if (c >= 48 && c <= 57) return c - 48;
  if (c >= 65 && c <= 70) return c - 55;
  if (c >= 97 && c <= 102) return c - 87;
  return -1;
}

// ---------------------------------------------------------------------------------------------
// Numbers and lists inside result texts

// A whole decimal number, or null ("error", empty, anything else).
export function toInt(v) {
  return typeof v === 'string' && /^-?[0-9]+$/.test(v) ? Number(v) : null;
}

// A decimal fraction ("98.7", "98.700000", "12", "-0.1"), or null.
export function toNumber(v) {
  return typeof v === 'string' && /^-?[0-9]+(\.[0-9]+)?$/.test(v) ? Number(v) : null;
}

function intList(v) {
  if (typeof v !== 'string' || v === '' || v === 'error') return [];
  return v.split(',').map(toInt).filter((n) => n !== null);
}

// The value of the last occurrence of key (the agent may repeat a key; the last one counts).
function lastValue(pairs, key) {
  let v;
  for (const [k, val] of pairs)
    if (k === key) v = val;
  return v;
}

function normalDirection(v) {
  if (v === 'd' || v === 'down') return 'd';
  if (v === 'u' || v === 'up') return 'u';
  return undefined;
}

// ---------------------------------------------------------------------------------------------
// Family readers: progress and result texts of each test type

// The family a test type belongs to: speed, efficiency, capacity, voip, firewall, route, dhcp,
// or 'other'.
export function familyOf(type) {
  const known = ['speed', 'efficiency', 'capacity', 'voip', 'firewall', 'route', 'dhcp'];
  return known.includes(type) ? type : 'other';
}

// Speed, efficiency (and the common keys of capacity): a direction's result text, the text after
// the "100" that opens a result message. Values the agent could not measure ("error") are null
// and their keys listed in unmeasured.
export function parseSpeedResult(text) {
  const {fields, pairs} = parseParams(text);
  const unmeasured = [];
  const num = (key, read = toInt) => {
    const v = lastValue(pairs, key);
    if (v === undefined) return null;
    const n = read(v);
    if (n === null && !unmeasured.includes(key)) unmeasured.push(key);
    return n;
  };
  const rsam = lastValue(pairs, 'rsam');
  return {
    direction: normalDirection(fields.dir),
    bwKbps: num('bw'),
    qosPercent: num('qos', toNumber),
    lineKbps: num('line'),
    maxPauseMs: num('mp'),
    avgPauseMs: num('ap'),
    routeKbps: num('route'),
    forcedIdlePercent: num('fi'),
    concurrency: num('muc', toNumber),
    transport: fields.type === 'socket' || fields.type === 'http' ? fields.type : null,
    sessions: num('sktused'),
    mtu: num('mtu'),
    rtt: {
      minMs: num('rmin'),
      avgMs: num('ravg'),
      maxMs: num('rmax'),
      samplesMs: rsam === undefined || rsam === 'error' ? [] : intList(rsam),
    },
    moreFollows: fields.init === '01',
    unmeasured,
  };
}

// Capacity: a result text ("&dir=down&bw=3201&qos=99&pps=400&fps=1000&init=01").
export function parseCapacityResult(text) {
  const {fields} = parseParams(text);
  return {
    direction: normalDirection(fields.dir),
    bwKbps: toInt(fields.bw),
    qosPercent: toNumber(fields.qos),
    packetsPerSecond: toInt(fields.pps),
    packetSize: toInt(fields.fps),
    moreFollows: fields.init === '01',
  };
}

// Capacity: one finished stream from a progress text ("cbw=…&tc=1&tbw=3200000&abw=3203203&
// ls=0.00&tpktps=400&apktps=400&d=d"); null without the cycle fields.
export function parseCapacityCycle(text) {
  const {fields} = parseParams(text);
  const count = toInt(fields.tc);
  const attempted = toInt(fields.tbw);
  if (count === null || attempted === null) return null;
  return {
    direction: normalDirection(fields.d) ?? 'd',
    cycle: count,
    attemptedBps: attempted,
    achievedBps: toInt(fields.abw),
    lossPercent: toNumber(fields.ls),
    attemptedPps: toInt(fields.tpktps),
    achievedPps: toInt(fields.apktps),
  };
}

// Route: a result or progress text, "bi=yes&dir=from&address=…&pph=2&hopdata=" + per hop
// "index,address,null,avg,max,min,loss %,name,nwho,geo;": the row's index from 0, the third
// column (1 once the agent's own trace has finished with the hop; the server's rows say 0),
// times in ms (-1: no answer), the loss in per cent, "-" for a name it does not know.
export function parseRouteText(text) {
  const {fields} = parseParams(text);
  if (fields.dir === undefined && fields.hopdata === undefined) return null;
  const hops = [];
  for (const row of (fields.hopdata ?? '').split(';')) {
    if (!row) continue;
    const c = row.split(',');
    hops.push({
      index: toInt(c[0]),
      address: c[1] ?? '',
      finished: c[2] === '1',
      avgMs: toInt(c[3]),
      maxMs: toInt(c[4]),
      minMs: toInt(c[5]),
      lossPercent: toNumber(c[6]),
      name: c[7] ?? '',
      nwho: c[8] ?? '',
      geo: c[9] ?? '',
    });
  }
  return {
    bidirectional: fields.bi !== 'no',
    dir: fields.dir ?? '',
    address: fields.address ?? '',
    pingsPerHop: toInt(fields.pph),
    hops,
  };
}

// Firewall: a progress text ("po=3&pb=1&info=20010 UDP&tpp=2&blk=comp"). Counts are null when
// the agent sent "error".
export function parseFirewallProgress(text) {
  const {fields} = parseParams(text);
  const info = /^(\d+) (TCP|UDP)$/.exec(fields.info ?? '');
  return {
    open: toInt(fields.po),
    blocked: toInt(fields.pb),
    port: info ? Number(info[1]) : null,
    protocol: info ? info[2] : null,
    attempts: toInt(fields.tpp),
    blockComplete: fields.blk === 'comp',
  };
}

// Firewall: the lists "op=20000:TCP;20010:UDP&bp=1000:TCP&popen=5&pblock=1".
export function parseFirewallResult(text) {
  const {fields} = parseParams(text);
  const list = (v) => (v ?? '').split(';').filter(Boolean).map((item) => {
    const [port, protocol] = item.split(':');
    return {port: toInt(port), protocol: protocol ?? ''};
  });
  return {
    open: list(fields.op),
    blocked: list(fields.bp),
    openCount: toInt(fields.popen),
    blockedCount: toInt(fields.pblock),
  };
}

// The agent's VoIP notices (sent as 400 messages) for parts it could not retrieve.
export const VOIP_NOTICES = [
  'The test failed to retrieve the round trip time results',
  'The MOS score could not be retrieved',
  'Some SIP results could not be retrieved.',
  'Some upstream results could not be retrieved.',
  'Some downstream results could not be retrieved.',
];

export function isVoipNotice(text) {
  return typeof text === 'string' && VOIP_NOTICES.some((n) => text.startsWith(n));
}

// VoIP: the result text. Per stream (upstream: the agent sends, downstream: the server sends)
// jitter, order, loss, discards and MOS; the per-packet lists give the packet counts ("-" is a
// lost packet, "?" one beyond the test).
export function parseVoipResult(text) {
  const {fields} = parseParams(text);
  const series = (v) => typeof v === 'string' && v !== '' && v !== 'error' ?
      v.split(',').map((x) => (x === '-' || x === '?' ? null : toNumber(x))) :
      [];
  const count = (v) => {
    let packets = 0;
    let lost = 0;
    if (typeof v === 'string' && v !== '' && v !== 'error') {
      for (const x of v.split(',')) {
        if (x !== '?') packets++;
        if (x === '-') lost++;
      }
    }
    return {packets, lost};
  };
  const stream = (p, mos, list, jitterList) => {
    const c = count(fields[list]);
    return {
      jitterAvgMs: toNumber(fields[p.avgjit]),
      jitterMaxMs: toNumber(fields[p.maxjit]),
      orderPercent: toNumber(fields[p.order]),
      lossPercent: toNumber(fields[p.loss]),
      discardsPercent: toNumber(fields[p.disc]),
      mos: toNumber(fields[mos]),
      packets: c.packets,
      lostPackets: c.lost,
      jitterSeriesMs: series(fields[jitterList]),
    };
  };
  const up =
      {avgjit: 'upavgjit', maxjit: 'upmaxjit', order: 'uporder', loss: 'uploss', disc: 'updisc'};
  const dw =
      {avgjit: 'dwavgjit', maxjit: 'dwmaxjit', order: 'dworder', loss: 'dwloss', disc: 'dwdisc'};
  return {
    upstream: stream(up, 'mos', 'vlu', 'jdu'),
    downstream: stream(dw, 'dmos', 'vld', 'jdd'),
    rtt: {
      minMs: toInt(fields.rttmin),
      avgMs: toInt(fields.rttav),
      maxMs: toInt(fields.rttmax),
      samplesMs: intList(fields.rttraw),
    },
    sip: {registerMs: toInt(fields.reg), inviteMs: toInt(fields.inv), byeMs: toInt(fields.bye)},
    alg: fields.alg === 'Y' ? 'detected' :
        fields.alg === 'N'  ? 'not-detected' :
                              'not-checked',
    lines: toInt(fields.lines),
  };
}

// DHCP: the result text ("&ip=1&optreq=1+3+6+15&optrec=53+54+…").
export function parseDhcpResult(text) {
  const {fields} = parseParams(text);
  const codes = (v) =>
      (v === undefined || v === '' || v === '-1' ? [] : intList(v.split('+').join(',')));
  const ip = toInt(fields.ip);
  return {
    offered: ip === 1 ? true :
        ip === 0      ? false :
                        null,
    requested: codes(fields.optreq),
    received: codes(fields.optrec),
    unreadable: fields.optrec === '-1' || ip === -1,
  };
}

// DHCP: the addresses of the offer, from the audit text's "Offer: address A, server S, relay R".
export function parseDhcpOffer(audit) {
  const m = /Offer: address ([^,\s]+), server ([^,\s]+), relay ([^,\s]+)/.exec(audit ?? '');
  return m ? {address: m[1], server: m[2], relay: m[3]} : null;
}

// The report-id text: "&repid=12", "repid=12&gid=3&ct=…&pxy=0" or "&repid=12&tot=0".
export function parseReportText(text) {
  const {fields} = parseParams(text);
  return {
    reportId: toInt(fields.repid),
    groupId: toInt(fields.gid),
    connectionType: fields.ct ?? null,
    proxy: fields.pxy === '1' ? true :
        fields.pxy === '0'    ? false :
                                null,
    httpUsed: toInt(fields.tot),
  };
}

// ---------------------------------------------------------------------------------------------
// What one message means inside a test

const STEP_NAMES = {
  101: 'initialising',
  102: 'connecting',
  103: 'waiting-for-server'
};

// The event of one parsed message for a test of the given family. kinds:
//   text, started, engine-step, progress, direction-start, direction-end, result, audit,
//   report, error, unknown-type, end (the closing messages of an unknown or refused test),
//   other, garbage.
export function classifyMessage(m, family = 'other') {
  if (!m || m.kind === 'garbage') return {kind: 'garbage', reason: m?.reason ?? 'none'};
  if (m.kind === 'text') return {kind: 'text', text: m.text};
  const {code, type} = m;
  if (type === 0) {
    if (code === 101 && m.start1 !== 0) {
      const {fields} = parseParams(m.field1);
      const e = {kind: 'started', text: m.field1, fields};
      if (family === 'firewall' && fields.ptbt !== undefined) {
        e.firewall = {totalPorts: toInt(fields.ptbt)};
      }
      return e;
    }
    if (STEP_NAMES[code]) return {kind: 'engine-step', step: STEP_NAMES[code], code};
    return {kind: 'other'};
  }
  if (type !== 1) return {kind: 'other'};
  switch (code) {
    case 101:
      return {kind: 'direction-start'};
    case 102:
      return {kind: 'unknown-type'};
    case 104:
      return classifyProgress(m, family);
    case 106:
      return {kind: 'engine-step', step: 'step', code};
    case 107:
      return classifyResult(m, family);
    case 120:
      if (!m.body.includes('repid=')) return {kind: 'end'};
      return {kind: 'report', report: parseReportText(m.field1 || m.body)};
    case 150: {
      const body = m.field1.startsWith('&ad=') ? m.field1.slice(4) : m.field1;
      return {kind: 'audit', text: body};
    }
    case 400:
    case 500: {
      const e = {kind: 'error', code, text: m.field1};
      if (family === 'voip' && isVoipNotice(m.field1)) e.notice = true;
      return e;
    }
    default:
      return {kind: 'other'};
  }
}

function classifyProgress(m, family) {
  // Capacity announces each direction: field 1 "tt=cp", field 2 "d=down".
  if (m.field1 === 'tt=cp') {
    return {kind: 'direction-start', direction: normalDirection(getParam(m.field2, 'd'))};
  }
  const pct = m.field1.slice(0, 3);
  if (!/^[0-9]{3}$/.test(pct)) return {kind: 'other'};
  const percent = Number(pct);
  // Field 2 carries the texts; a message without field 2 ("…0401020000100") has them after
  // the three digits of field 1.
  const text = m.start2 !== 0 ? m.field2 : m.field1.slice(3);
  if (percent === 100 && text === '') return {kind: 'direction-end', percent};
  const {fields} = parseParams(text);
  const e = {kind: 'progress', percent, fields};
  if (fields.cbw !== undefined) {
    const kbps = toInt(fields.cbw);
    e.kbps = kbps !== null && kbps >= 0 ? kbps : null;
  }
  const dir = normalDirection(fields.d);
  if (dir) e.direction = dir;
  if (family === 'capacity') {
    const cycle = parseCapacityCycle(text);
    if (cycle) e.cycle = cycle;
  } else if (family === 'firewall') {
    e.firewall = parseFirewallProgress(text);
  } else if (family === 'route') {
    const route = parseRouteText(text);
    if (route) {
      e.route = route;
      e.direction = route.dir;
    }
  }
  return e;
}

function classifyResult(m, family) {
  const body = m.field1;
  if (family === 'route') {
    const route = parseRouteText(body);
    if (route) return {kind: 'result', text: body, direction: route.dir, route};
  }
  if (family === 'firewall' && /(^|&)op=/.test(body)) {
    return {kind: 'result', text: body, firewall: parseFirewallResult(body)};
  }
  if (!body.startsWith('100')) return {kind: 'end'};
  const text = body.slice(3);
  const e = {kind: 'result', text};
  if (family === 'capacity') {
    e.capacity = parseCapacityResult(text);
    e.direction = e.capacity.direction;
  } else if (family === 'voip') {
    e.voip = parseVoipResult(text);
  } else if (family === 'dhcp') {
    e.dhcp = parseDhcpResult(text);
  } else {
    e.speed = parseSpeedResult(text);
    e.direction = e.speed.direction;
  }
  return e;
}

// ---------------------------------------------------------------------------------------------
// The client

const FAMILY_SUMMARY = {
  speed: (r) => ({
    downloadKbps: r.results.find((x) => x.direction === 'd')?.speed.bwKbps ?? null,
    uploadKbps: r.results.find((x) => x.direction === 'u')?.speed.bwKbps ?? null,
  }),
  efficiency: (r) => {
    const s = r.results.find((x) => x.speed)?.speed;
    return {downloadKbps: s?.bwKbps ?? null, rtt: s?.rtt ?? null};
  },
  capacity: (r, t) => ({
    downloadKbps: r.results.find((x) => x.direction === 'd')?.capacity.bwKbps ?? null,
    uploadKbps: r.results.find((x) => x.direction === 'u')?.capacity.bwKbps ?? null,
    cycles: t.cycles,
  }),
  voip: (r) => ({...(r.results.find((x) => x.voip)?.voip ?? {}), notices: r.notices}),
  firewall: (r, t) => {
    const lists = [...r.results].reverse().find((x) => x.firewall)?.firewall;
    return {
      totalPorts: t.totalPorts,
      open: lists?.open ?? [],
      blocked: lists?.blocked ?? [],
      openCount: lists?.openCount ?? null,
      blockedCount: lists?.blockedCount ?? null,
    };
  },
  route: (r) => ({
    phases: r.results.filter((x) => x.route).map((x) => ({...x.route})),
  }),
  dhcp: (r) => ({
    ...(r.results.find((x) => x.dhcp)?.dhcp ?? {offered: null, requested: [], received: []}),
    offer: parseDhcpOffer(r.audit),
  }),
  other: () => ({}),
};

function paramsText(type, params) {
  const pairs = [['testtype', type]];
  if (typeof params === 'string') {
    for (const [k, v] of parseParams(params).pairs)
      if (k !== 'testtype') pairs.push([k, v]);
  } else if (params && typeof params === 'object') {
    for (const [k, v] of Object.entries(params)) {
      if (k === 'testtype' || v === undefined || v === null) continue;
      pairs.push([k, String(v)]);
    }
  }
  for (const [k, v] of pairs) {
    if (!/^[A-Za-z0-9_.]+$/.test(k))
      throw new ZorviError('bad-params', `bad parameter name "${k}"`);
    if (/[&\r\n]/.test(v)) {
      throw new ZorviError('bad-params', `the value of ${k} holds "&" or a line break`, {key: k});
    }
  }
  return pairs.map(([k, v]) => `${k}=${v}`).join('&');
}

// The path the agent asks the test server for: "/plimsek/" + the request after its first
// "plimsek/", or + the whole request.
function agentFilePath(path) {
  const at = path.indexOf('plimsek/');
  return '/plimsek/' + (at < 0 ? path : path.slice(at + 8));
}

// A 551 answer: 'useless' when the update server's version is no more compatible than this
// agent's (the agent then lets the test proceed after a declined update), else 'required'
// (this agent is outside the page's range, or the test cannot proceed without an update).
const kUpdateUselessText = 'An update to the test environment is necessary. The version on the ' +
    'server is not compatible.';

function updateRefusal(m) { return m.field1 === kUpdateUselessText ? 'useless' : 'required'; }

export class ZorviClient extends EventTarget {
  constructor(options = {}) {
    super();
    this.host = options.host ?? DEFAULT_HOST;
    this.securePort = options.securePort ?? DEFAULT_SECURE_PORT;
    this.plainPort = options.plainPort ?? DEFAULT_PLAIN_PORT;
    this.WebSocket = options.WebSocket ?? globalThis.WebSocket;
    this.connectTimeoutMs = options.connectTimeoutMs ?? 5000;
    this.requestTimeoutMs = options.requestTimeoutMs ?? 10000;
    this.fileTimeoutMs = options.fileTimeoutMs ?? 60000;
    this.refusalLingerMs = options.refusalLingerMs ?? 1500;
    this.errorLingerMs = options.errorLingerMs ?? 15000;
    this.phaseGapMs = options.phaseGapMs ?? 10000;
    // A test whose agent says nothing for this long is taken for hung. While a test runs the
    // agent repeats its progress every second, and its longest quiet steps (a test server that
    // is slow to answer) end by the engine's own 60-second time-outs.
    this.testIdleTimeoutMs = options.testIdleTimeoutMs ?? 120000;
    this._ws = null;
    this._url = null;
    this._test = null;
    this._waiters = [];
    this._files = [];
  }

  get connected() { return this._ws !== null; }
  get url() { return this._url; }
  get secure() { return this._url ? this._url.startsWith('wss:') : null; }
  get busy() { return this._test !== null; }

  // ---- connection

  async connect({prefer = 'auto'} = {}) {
    if (this._test) throw new ZorviError('busy', 'a test is running on this client');
    if (typeof this.WebSocket !== 'function') {
      throw new ZorviError('no-websocket', 'no WebSocket class: pass one as options.WebSocket');
    }
    const wss = `wss://${this.host}:${this.securePort}`;
    const ws = `ws://${this.host}:${this.plainPort}`;
    const urls = {auto: [wss, ws], wss: [wss], ws: [ws]}[prefer];
    if (!urls) throw new ZorviError('bad-params', `prefer must be auto, wss or ws (not ${prefer})`);
    if (this._ws) this._shutdown('closed', 'connect() replaced the connection');
    const attempts = [];
    for (const url of urls) {
      const a = await this._attempt(url);
      attempts.push({url: a.url, ok: a.ok, code: a.code, reason: a.reason});
      if (a.ok) {
        this._attach(a.socket, url);
        return {url, secure: url.startsWith('wss:'), attempts};
      }
    }
    if (attempts.some((a) => a.code === ORIGIN_REFUSED_CODE)) {
      throw new ZorviError('refused', 'the agent refused this site', {attempts});
    }
    const tried = attempts.map((a) => `${a.url} (${a.reason})`).join(', ');
    throw new ZorviError('no-agent', `no agent answered: ${tried}`, {attempts});
  }

  _attempt(url) {
    return new Promise((resolve) => {
      let socket;
      try {
        socket = new this.WebSocket(url);
      } catch (e) {
        resolve({url, ok: false, code: 'exception', reason: String(e?.message ?? e)});
        return;
      }
      let settled = false;
      let errorTimer = null;
      const done = (r) => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        clearTimeout(errorTimer);
        socket.removeEventListener('open', onOpen);
        socket.removeEventListener('error', onError);
        socket.removeEventListener('close', onClose);
        if (!r.ok) {
          try {
            socket.close();
          } catch {
            // already closed
          }
        }
        resolve(r);
      };
      const onOpen = () => done({url, ok: true, code: null, reason: 'open', socket});
      // A failed connection fires error, then close with its code; wait a moment for the code.
      const onError = () => {
        errorTimer = setTimeout(
            () => done({url, ok: false, code: 'error', reason: 'connection failed'}),
            300,
        );
      };
      const onClose = (ev) => done({
        url,
        ok: false,
        code: ev?.code ?? null,
        reason: ev?.reason || 'connection failed',
      });
      const timer = setTimeout(
          () => done({
            url,
            ok: false,
            code: 'timeout',
            reason: `no answer in ${this.connectTimeoutMs} ms`
          }),
          this.connectTimeoutMs,
      );
      socket.addEventListener('open', onOpen);
      socket.addEventListener('error', onError);
      socket.addEventListener('close', onClose);
    });
  }

  _attach(socket, url) {
    this._ws = socket;
    this._url = url;
    socket.addEventListener('message', (ev) => {
      if (this._ws !== socket) return;
      try {
        this._onRaw(ev?.data);
      } catch (e) {
        // A fault of this module must not reach the socket's event loop; keep it visible.
        this._emit('garbage', {reason: `internal: ${e?.message ?? e}`, raw: describeRaw(ev?.data)});
      }
    });
    socket.addEventListener('close', (ev) => {
      if (this._ws !== socket) return;
      this._ws = null;
      // An agent whose origin allow-list leaves this site out opens the connection only to
      // close it at once with 1008: it runs, but will not serve this page.
      const refused = ev?.code === ORIGIN_REFUSED_CODE;
      const err = refused ?
          new ZorviError('refused', 'the agent refused this site', {
            code: ev.code,
            reason: ev?.reason ?? '',
          }) :
          new ZorviError('agent-lost', 'the connection to the agent closed', {
            code: ev?.code ?? null,
            reason: ev?.reason ?? '',
          });
      this._failAll(err);
      this._emit('close', {code: ev?.code ?? null, reason: ev?.reason ?? '', refused});
    });
    socket.addEventListener('error', () => {});
  }

  // Ends the running test (its promise rejects "cancelled") and closes the connection: the agent
  // terminates a test whose page went away. connect() again to go on.
  cancel() { this._shutdown('cancelled', 'cancelled by the page'); }

  close() { this._shutdown('closed', 'the client closed the connection'); }

  _shutdown(code, message) {
    const socket = this._ws;
    this._ws = null;
    this._failAll(new ZorviError(code, message));
    if (!socket) return;
    try {
      socket.close();
    } catch {
      // already closing
    }
  }

  _failAll(err) {
    const waiters = this._waiters.splice(0);
    for (const w of waiters) {
      clearTimeout(w.timer);
      w.reject(new ZorviError(err.code, err.message, {...err.details}));
    }
    const files = this._files.splice(0);
    for (const f of files) {
      clearTimeout(f.timer);
      f.reject(new ZorviError(err.code, err.message, {...err.details}));
    }
    if (this._test) this._failTest(new ZorviError(err.code, err.message, {...err.details}));
  }

  _emit(type, props) {
    const ev = new Event(type);
    Object.assign(ev, props);
    try {
      this.dispatchEvent(ev);
    } catch {
      // a listener's fault is not the client's
    }
  }

  _send(text) {
    if (!this._ws) throw new ZorviError('not-connected', 'not connected to the agent');
    try {
      this._ws.send(text);
    } catch (e) {
      throw new ZorviError('send-failed', `sending failed: ${e?.message ?? e}`);
    }
  }

  // ---- requests and replies

  _request(kind, text, timeoutMs, state = {}) {
    return new Promise((resolve, reject) => {
      const w = {kind, resolve, reject, state, timer: null};
      try {
        this._send(text);
      } catch (e) {
        reject(e);
        return;
      }
      w.timer = setTimeout(() => {
        this._waiters = this._waiters.filter((x) => x !== w);
        reject(new ZorviError('timeout', `no answer to the ${kind} request in ${timeoutMs} ms`));
      }, timeoutMs);
      this._waiters.push(w);
    });
  }

  _settle(kind, fn) {
    const w = this._waiters.find((x) => x.kind === kind);
    if (!w) return false;
    const outcome = fn(w.state);
    if (outcome === undefined) return true;
    this._waiters = this._waiters.filter((x) => x !== w);
    clearTimeout(w.timer);
    w.resolve(outcome);
    return true;
  }

  // The agent's version text ("5.46"), type 99.
  async version() { return this._request('version', buildRequest(99, 0), this.requestTimeoutMs); }

  // The version exchange, type 09 code 249: { version, action, text?, link?, necessary? } with
  // action 'proceed', 'offer' (acceptUpdate() or declineUpdate()), 'required' (this agent is
  // outside the range and no update is known) or 'useless' (the update server's version is
  // outside the range too; declineUpdate() then lets the test proceed).
  async checkVersion(lowest = 500, highest = 599) {
    return this._request(
        'check',
        buildRequest(9, 249, String(lowest), String(highest)),
        this.requestTimeoutMs,
        {version: null},
    );
  }

  // Accepts an update offer (type 09 code 250): { action: 'update-accepted' }; the agent's
  // updater fetches the new version.
  async acceptUpdate() {
    return this._request('check', buildRequest(9, 250), this.requestTimeoutMs, {version: null});
  }

  // Declines an update offer (type 09 code 550): { action: 'proceed' } or 'required'.
  async declineUpdate() {
    return this._request('check', buildRequest(9, 550), this.requestTimeoutMs, {version: null});
  }

  // The update password (type 09 code 248), which lets a test proceed whatever the versions:
  // { action: 'proceed' } or { action: 'password-refused' }.
  async sendPassword(password) {
    return this._request(
        'check', buildRequest(9, 248, String(password ?? '')), this.requestTimeoutMs,
        {version: null});
  }

  // Type 10: the server the agent fetches files from (and sends its log to). Resolves once sent.
  async selectServer(server, {dh, mh} = {}) {
    const options = [dh ? `dh=${dh}` : '', mh ? `mh=${mh}` : ''].filter(Boolean).join('&');
    this._send(buildRequest(10, 0, String(server), options));
  }

  // Type 11: a file of the selected server, chunks joined and hex decoded.
  fetchFile(path, {timeoutMs} = {}) {
    return new Promise((resolve, reject) => {
      const name = agentFilePath(String(path));
      const f = {
        name,
        base: name.slice(name.lastIndexOf('/') + 1).slice(0, 200),
        chunks: [],
        received: 0,
        resolve,
        reject,
        timer: null,
      };
      try {
        this._send(buildRequest(11, 0, '', String(path)));
      } catch (e) {
        reject(e);
        return;
      }
      const ms = timeoutMs ?? this.fileTimeoutMs;
      f.timer = setTimeout(() => {
        this._files = this._files.filter((x) => x !== f);
        reject(
            new ZorviError(
                'timeout',
                `no file data for ${name} in ${ms} ms (a 403 or an empty body sends nothing)`),
        );
      }, ms);
      this._files.push(f);
    });
  }

  _fileChunk(m) {
    const {fields} = parseParams(m.field1);
    const f = this._files.find((x) => x.name === fields.filename);
    if (!f) return false;
    const fail = (code, message, details) => {
      this._files = this._files.filter((x) => x !== f);
      clearTimeout(f.timer);
      f.reject(new ZorviError(code, message, details));
    };
    const start = toInt(fields.chunkstart);
    const size = toInt(fields.chunksize);
    const length = toInt(fields.length);
    if (start !== f.received) {
      fail(
          'bad-file', `chunk at ${fields.chunkstart} where ${f.received} was due`,
          {chunkstart: start});
      return true;
    }
    let bytes;
    if (fields.format === 'binary') {
      try {
        bytes = hexToBytes(m.field2);
      } catch (e) {
        fail('bad-hex', e.message, e.details);
        return true;
      }
    } else {
      bytes = new TextEncoder().encode(m.field2);
    }
    if (size !== null && bytes.length !== size) {
      fail(
          'bad-file', `chunk of ${bytes.length} bytes where ${size} were announced`,
          {chunksize: size});
      return true;
    }
    f.chunks.push(bytes);
    f.received += bytes.length;
    f.format = fields.format === 'binary' ? 'binary' : 'string';
    if (fields.eof !== 'yes') return true;
    if (length !== null && f.received !== length) {
      fail('bad-file', `${f.received} bytes where ${length} were announced`, {length});
      return true;
    }
    const all = new Uint8Array(f.received);
    let at = 0;
    for (const c of f.chunks) {
      all.set(c, at);
      at += c.length;
    }
    this._files = this._files.filter((x) => x !== f);
    clearTimeout(f.timer);
    const out = {name: f.name, format: f.format, bytes: all};
    if (f.format === 'string') out.text = new TextDecoder().decode(all);
    f.resolve(out);
    return true;
  }

  _fileFailed(m) {
    const name = m.field2.slice(m.field2.lastIndexOf(';') + 1);
    const f = this._files.find((x) => x.base === name) ??
        (this._files.length === 1 ? this._files[0] : null);
    if (!f) return false;
    const status = toInt(/\((-?\d+)\)/.exec(m.field1)?.[1] ?? '');
    this._files = this._files.filter((x) => x !== f);
    clearTimeout(f.timer);
    f.reject(new ZorviError('file-failed', m.field1, {status, text: m.field1, name: f.name}));
    return true;
  }

  _onRaw(data) {
    const m = parseMessage(data);
    this._emit('message', {message: m});
    if (m.kind === 'page' && m.marker === '%%') {
      const c = m.code;
      if (c === 999 && this._settle('version', () => m.field1)) return;
      if (c === 249 && this._settle('check', (s) => void (s.version = m.field1))) return;
      if (c === 250 || c === 251 || c === 252 || c === 551 || c === 552) {
        const done = this._settle('check', (s) => {
          if (c === 251) return {version: s.version, action: 'proceed'};
          if (c === 252) return {version: s.version, action: 'update-accepted'};
          if (c === 552) return {version: s.version, action: 'password-refused'};
          if (c === 250) {
            return {
              version: s.version,
              action: 'offer',
              text: m.field1,
              necessary: m.field1.startsWith('A necessary'),
            };
          }
          return {version: s.version, action: updateRefusal(m), text: m.field1, link: m.field2};
        });
        if (done) return;
      }
      if (c === 200 && m.type === 21 && this._fileChunk(m)) return;
      if (c === 510 && this._fileFailed(m)) return;
    }
    if (this._test) this._testMessage(m);
  }

  // ---- tests

  runTest(type, params = {}, options = {}) {
    return new Promise((resolve, reject) => {
      if (this._test) {
        reject(new ZorviError('busy', 'another test is running on this client'));
        return;
      }
      if (typeof type !== 'string' || !/^[A-Za-z0-9_]+$/.test(type)) {
        reject(new ZorviError('bad-params', `bad test type "${type}"`));
        return;
      }
      let text;
      try {
        text = paramsText(type, params);
      } catch (e) {
        reject(e);
        return;
      }
      if (!this._ws) {
        reject(new ZorviError('not-connected', 'not connected to the agent'));
        return;
      }
      const signal = options.signal;
      if (signal?.aborted) {
        reject(new ZorviError('cancelled', 'cancelled before it started'));
        return;
      }
      const family = familyOf(type);
      const t = {
        type,
        family,
        options,
        resolve,
        reject,
        expectedPhases: family === 'route' && getParam(text, 'bidirectional', 'yes') === 'yes' ? 2 :
                                                                                                 1,
        reports: 0,
        started: false,
        unknownType: false,
        direction: undefined,
        lastResult: null,
        cycles: [],
        totalPorts: null,
        lingerMs: 0,
        lingerWhy: null,
        timer: null,
        deadline: null,
        idleMs: options.idleTimeoutMs ?? this.testIdleTimeoutMs,
        idle: null,
        onAbort: null,
        result: {
          type,
          request: text,
          results: [],
          audit: '',
          audits: [],
          reportId: null,
          groupId: null,
          reports: [],
          errors: [],
          notices: [],
          garbage: [],
          messages: [],
          callbackErrors: [],
          outcome: null,
          summary: null,
        },
      };
      this._test = t;
      if (signal) {
        t.onAbort = () => {
          if (this._test === t) this.cancel();
        };
        signal.addEventListener('abort', t.onAbort, {once: true});
      }
      if (options.timeoutMs) {
        t.deadline = setTimeout(() => {
          if (this._test !== t) return;
          this._shutdown('timeout', `the test did not end in ${options.timeoutMs} ms`);
        }, options.timeoutMs);
      }
      this._armIdle(t);
      try {
        this._send(buildRequest(12, 0, text));
      } catch (e) {
        this._failTest(e);
      }
    });
  }

  _call(t, name, arg) {
    const fn = t.options[name];
    if (typeof fn !== 'function') return;
    try {
      fn(arg);
    } catch (e) {
      t.result.callbackErrors.push(String(e?.message ?? e));
    }
  }

  _progress(t, p) { this._call(t, 'onProgress', p); }

  // (Re)starts the wait for the test's next message. When it runs out the connection is
  // closed, which ends the agent's test too.
  _armIdle(t) {
    clearTimeout(t.idle);
    if (!(t.idleMs > 0)) return;
    t.idle = setTimeout(() => {
      if (this._test !== t) return;
      this._shutdown('timeout', `the agent sent nothing for ${t.idleMs} ms during the test`);
    }, t.idleMs);
  }

  _linger(t, ms, why) {
    clearTimeout(t.timer);
    t.lingerMs = ms;
    t.lingerWhy = why;
    t.timer = setTimeout(() => {
      if (this._test === t) this._finishTest(why);
    }, ms);
  }

  _testMessage(m) {
    const t = this._test;
    const r = t.result;
    this._armIdle(t);
    const e = classifyMessage(m, t.family);
    const entry = {...m, event: e};
    r.messages.push(entry);
    this._call(t, 'onMessage', entry);
    if (this._test !== t) return;  // a callback cancelled the test
    // After an error the test ends when nothing more comes for a while (the agent may still
    // post what it measured): every message restarts that wait. Between the phases of a route
    // test the wait ends when the next phase begins.
    if (t.timer && e.kind !== 'report' && e.kind !== 'error') {
      if (t.lingerWhy === 'error') {
        this._linger(t, t.lingerMs, t.lingerWhy);
      } else if (['started', 'engine-step', 'progress'].includes(e.kind)) {
        clearTimeout(t.timer);
        t.timer = null;
      }
    }
    const base = {raw: m.raw ?? '', fields: e.fields ?? {}};
    switch (e.kind) {
      case 'garbage':
        r.garbage.push({reason: e.reason, raw: m.raw});
        break;
      case 'text':
        this._progress(t, {...base, kind: 'text', text: e.text});
        break;
      case 'started':
        t.started = true;
        if (e.firewall) t.totalPorts = e.firewall.totalPorts;
        this._progress(t, {...base, kind: 'started', text: e.text, firewall: e.firewall});
        break;
      case 'engine-step':
        t.started = true;
        this._progress(t, {...base, kind: 'engine-step', step: e.step});
        break;
      case 'progress': {
        t.started = true;
        if (e.direction) t.direction = e.direction;
        const p = {...base, kind: 'progress', percent: e.percent, direction: t.direction};
        if ('kbps' in e) p.kbps = e.kbps;
        if (e.cycle) {
          t.cycles.push(e.cycle);
          p.cycle = e.cycle;
        }
        if (e.firewall) p.firewall = e.firewall;
        if (e.route) p.route = e.route;
        this._progress(t, p);
        break;
      }
      case 'direction-start': {
        let dir = e.direction;
        if (!dir) dir = t.lastResult?.direction === 'd' || t.direction === 'd' ? 'u' : t.direction;
        t.direction = dir;
        this._progress(t, {...base, kind: 'direction-start', direction: dir});
        break;
      }
      case 'direction-end':
        this._progress(t, {...base, kind: 'direction-end', percent: 100, direction: t.direction});
        break;
      case 'result': {
        const res = {direction: e.direction, fields: parseParams(e.text).fields, text: e.text};
        for (const k of ['speed', 'capacity', 'voip', 'firewall', 'route', 'dhcp']) {
          if (e[k]) res[k] = e[k];
        }
        r.results.push(res);
        t.lastResult = res;
        this._call(t, 'onResult', res);
        break;
      }
      case 'audit':
        r.audits.push(e.text);
        r.audit = r.audits.join('\n');
        break;
      case 'report':
        r.reports.push(e.report);
        r.reportId = e.report.reportId;
        if (e.report.groupId !== null) r.groupId = e.report.groupId;
        t.reports += 1;
        if (t.reports >= t.expectedPhases) {
          this._finishTest('report');
        } else {
          this._linger(t, this.phaseGapMs, 'report');
        }
        break;
      case 'error':
        r.errors.push({code: e.code, text: e.text, ...(e.notice ? {notice: true} : {})});
        if (e.notice) {
          r.notices.push(e.text);
        } else {
          this._linger(t, t.started ? this.errorLingerMs : this.refusalLingerMs, 'error');
        }
        break;
      case 'unknown-type':
        t.unknownType = true;
        break;
      case 'end':
        // The closing trio of an unknown test type or a refused test: 102, 107 and this 120.
        if (m.code === 120) this._finishTest(r.errors.length > 0 ? 'refused' : 'unknown-type');
        break;
      default:
        break;
    }
  }

  _cleanup(t) {
    clearTimeout(t.timer);
    clearTimeout(t.deadline);
    clearTimeout(t.idle);
    if (t.onAbort) t.options.signal?.removeEventListener('abort', t.onAbort);
    if (this._test === t) this._test = null;
  }

  _summarize(t) {
    const r = t.result;
    try {
      r.summary = (FAMILY_SUMMARY[t.family] ?? FAMILY_SUMMARY.other)(r, t);
    } catch {
      r.summary = {};
    }
    return r;
  }

  _finishTest(outcome) {
    const t = this._test;
    if (!t) return;
    this._cleanup(t);
    t.result.outcome = outcome;
    t.resolve(this._summarize(t));
  }

  _failTest(err) {
    const t = this._test;
    if (!t) return;
    this._cleanup(t);
    t.result.outcome = err.code;
    err.details = {...(err.details ?? {}), partial: this._summarize(t)};
    t.reject(err);
  }
}
