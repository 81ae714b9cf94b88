// Shared pieces of the client's tests: the recorded fixtures and a scripted WebSocket.
import {readFileSync} from 'node:fs';
import {dirname, join} from 'node:path';
import {fileURLToPath} from 'node:url';

import {MessageSplitter} from '../zorvi-client.js';

const here = dirname(fileURLToPath(import.meta.url));

// The messages of web/test/fixtures/<name>.txt, in order.
export function fixture(name) {
  const splitter = new MessageSplitter();
  const text = readFileSync(join(here, 'fixtures', `${name}.txt`), 'utf8');
  const entries = [...splitter.push(text), ...splitter.end()];
  const bad = entries.filter((e) => e.garbage);
  if (bad.length) throw new Error(`${name}: unreadable fixture line ${bad[0].line}`);
  return entries.map((e) => e.message);
}

// What was sent to record it ("# sent: ..." lines).
export function fixtureRequests(name) {
  const text = readFileSync(join(here, 'fixtures', `${name}.txt`), 'utf8');
  return text.split('\n')
      .filter((l) => l.startsWith('# sent: '))
      .map((l) => JSON.parse(l.slice(8)));
}

export const TEST_FIXTURES = [
  'speed',
  'efficiency',
  'capacity',
  'voip',
  'firewall',
  'route',
  'dhcp',
  'route-hops',
  'dhcp-offer',
  'unknown-type',
  'bad-param',
];
export const ALL_FIXTURES = [
  ...TEST_FIXTURES,
  'version',
  'file-string',
  'file-binary',
  'file-failed',
];

const tick = () => new Promise((r) => setImmediate(r));

// A WebSocket stand-in. FakeWebSocket.plan(url) says what a new socket does: 'open' (default),
// 'refuse' (error, then close 1006), 'hang' (nothing), 'throw' (the constructor throws).
// Each socket records what the client sent; onSend(text, socket) may answer.
export class FakeWebSocket extends EventTarget {
  static sockets = [];
  static plan = () => 'open';
  static onSend = null;

  static reset() {
    FakeWebSocket.sockets = [];
    FakeWebSocket.plan = () => 'open';
    FakeWebSocket.onSend = null;
  }

  constructor(url) {
    super();
    const plan = FakeWebSocket.plan(url);
    if (plan === 'throw') throw new DOMException(`refused to open ${url}`, 'SecurityError');
    this.url = url;
    this.readyState = 0;
    this.sent = [];
    this.closedByClient = false;
    FakeWebSocket.sockets.push(this);
    setImmediate(() => {
      if (plan === 'open') {
        this.readyState = 1;
        this.dispatchEvent(new Event('open'));
      } else if (plan === 'refuse') {
        this.dispatchEvent(new Event('error'));
        this._closeEvent(1006, '');
      }
    });
  }

  _closeEvent(code, reason) {
    if (this.readyState === 3) return;
    this.readyState = 3;
    const ev = new Event('close');
    ev.code = code;
    ev.reason = reason;
    this.dispatchEvent(ev);
  }

  send(text) {
    if (this.readyState !== 1) throw new Error('not open');
    this.sent.push(text);
    if (FakeWebSocket.onSend) FakeWebSocket.onSend(text, this);
  }

  close() {
    if (this.readyState >= 2) return;
    this.closedByClient = true;
    this.readyState = 2;
    setImmediate(() => this._closeEvent(1000, ''));
  }

  // The agent side: a message (any data), the connection dropping.
  receive(data) {
    if (this.readyState !== 1) return;
    const ev = new Event('message');
    ev.data = data;
    this.dispatchEvent(ev);
  }

  drop() { this._closeEvent(1006, ''); }

  // Sends the messages one per turn of the event loop; stops when the socket closes.
  async replay(messages, {after} = {}) {
    for (let i = 0; i < messages.length; i++) {
      await tick();
      if (this.readyState !== 1) return;
      this.receive(messages[i]);
      if (after) await after(i, this);
    }
  }
}

// Short waits, so that the lingering ends of a test come quickly.
export const FAST = {
  WebSocket: FakeWebSocket,
  connectTimeoutMs: 200,
  requestTimeoutMs: 200,
  fileTimeoutMs: 200,
  refusalLingerMs: 20,
  errorLingerMs: 40,
  phaseGapMs: 40,
};

// A seeded generator (mulberry32) for the garbage tests, so that a failure repeats.
export function random(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
