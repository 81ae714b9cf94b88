// A small WebSocket client over node:net (ws:// only) with the browser's event interface, for
// the recorder and for trying the client library against a live agent from Node.
//
// Why not Node's own WebSocket: it writes its handshake header names in lower case
// ("upgrade: websocket"), and the agent matches header names letter for letter as browsers
// write them ("Upgrade: websocket", "Connection: Upgrade"), so it never answers that handshake.
// This client writes the names as browsers do.
//
// Supports text and binary messages (fragmented too), ping (answered), close; client frames
// are masked. No extensions, no TLS.
import {createHash, randomBytes} from 'node:crypto';
import {createConnection} from 'node:net';

const GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';

export class PlainWebSocket extends EventTarget {
  static CONNECTING = 0;
  static OPEN = 1;
  static CLOSING = 2;
  static CLOSED = 3;

  constructor(url) {
    super();
    const u = new URL(url);
    if (u.protocol !== 'ws:') throw new SyntaxError(`PlainWebSocket: only ws:// (${url})`);
    this.url = url;
    this.readyState = 0;
    this._buf = Buffer.alloc(0);
    this._fragments = null;
    this._fragmentOp = 0;
    this._key = randomBytes(16).toString('base64');
    this._sock = createConnection({host: u.hostname, port: Number(u.port || 80)});
    this._sock.on('connect', () => {
      this._sock.write(
          `GET ${u.pathname}${u.search} HTTP/1.1\r\nHost: ${u.host}\r\nUpgrade: websocket\r\n` +
              `Connection: Upgrade\r\nSec-WebSocket-Key: ${this._key}\r\n` +
              'Sec-WebSocket-Version: 13\r\nOrigin: http://127.0.0.1\r\n\r\n',
      );
    });
    this._sock.on('data', (d) => this._onData(d));
    // A socket error is always followed by 'close', which reports it.
    this._sock.on('error', () => {});
    this._sock.on('close', () => this._closed(1006, ''));
  }

  _emit(type, ev) {
    this.dispatchEvent(ev);
    const handler = this['on' + type];
    if (typeof handler === 'function') handler.call(this, ev);
  }

  _closed(code, reason) {
    if (this.readyState === 3) return;
    const failed = this.readyState === 0 || code === 1006;
    this.readyState = 3;
    if (failed) this._emit('error', new Event('error'));
    const ev = new Event('close');
    ev.code = code;
    ev.reason = reason;
    ev.wasClean = code !== 1006;
    this._emit('close', ev);
  }

  _onData(chunk) {
    this._buf = Buffer.concat([this._buf, chunk]);
    if (this.readyState === 0) {
      const end = this._buf.indexOf('\r\n\r\n');
      if (end < 0) return;
      const head = this._buf.subarray(0, end).toString('latin1');
      this._buf = this._buf.subarray(end + 4);
      const accept = createHash('sha1').update(this._key + GUID).digest('base64');
      if (!/^HTTP\/1\.1 101 /.test(head) || !head.includes(accept)) {
        this._sock.destroy();
        return;
      }
      this.readyState = 1;
      this._emit('open', new Event('open'));
    }
    this._frames();
  }

  _frames() {
    for (;;) {
      const b = this._buf;
      if (b.length < 2) return;
      const fin = (b[0] & 0x80) !== 0;
      const op = b[0] & 0x0f;
      const masked = (b[1] & 0x80) !== 0;
      let len = b[1] & 0x7f;
      let at = 2;
      if (len === 126) {
        if (b.length < 4) return;
        len = b.readUInt16BE(2);
        at = 4;
      } else if (len === 127) {
        if (b.length < 10) return;
        len = Number(b.readBigUInt64BE(2));
        at = 10;
      }
      const maskAt = at;
      if (masked) at += 4;
      if (b.length < at + len) return;
      const payload = Buffer.from(b.subarray(at, at + len));
      if (masked)
        for (let i = 0; i < len; i++) payload[i] ^= b[maskAt + (i % 4)];
      this._buf = b.subarray(at + len);
      this._frame(fin, op, payload);
    }
  }

  _frame(fin, op, payload) {
    if (op === 0x8) {
      const code = payload.length >= 2 ? payload.readUInt16BE(0) : 1005;
      if (this.readyState === 1) this._send(0x8, payload.subarray(0, 2));
      this._sock.end();
      this._closed(code, payload.subarray(2).toString('utf8'));
      return;
    }
    if (op === 0x9) return this._send(0xa, payload);
    if (op === 0xa) return;
    if (op === 0x1 || op === 0x2) {
      this._fragments = [payload];
      this._fragmentOp = op;
    } else if (op === 0x0 && this._fragments) {
      this._fragments.push(payload);
    } else {
      return;
    }
    if (!fin) return;
    const whole = Buffer.concat(this._fragments);
    this._fragments = null;
    const ev = new Event('message');
    ev.data = this._fragmentOp === 0x1 ? whole.toString('utf8') : whole;
    this._emit('message', ev);
  }

  _send(op, payload) {
    const len = payload.length;
    const head = len < 126 ? Buffer.alloc(2) : len < 65536 ? Buffer.alloc(4) : Buffer.alloc(10);
    head[0] = 0x80 | op;
    if (len < 126)
      head[1] = 0x80 | len;
    else if (len < 65536) {
      head[1] = 0x80 | 126;
      head.writeUInt16BE(len, 2);
    } else {
      head[1] = 0x80 | 127;
      head.writeBigUInt64BE(BigInt(len), 2);
    }
    const mask = randomBytes(4);
    const body = Buffer.from(payload);
    for (let i = 0; i < len; i++) body[i] ^= mask[i % 4];
    this._sock.write(Buffer.concat([head, mask, body]));
  }

  send(text) {
    if (this.readyState !== 1) throw new Error('PlainWebSocket: not open');
    this._send(0x1, Buffer.from(String(text), 'utf8'));
  }

  close(code = 1000) {
    if (this.readyState >= 2) return;
    if (this.readyState === 1) {
      const p = Buffer.alloc(2);
      p.writeUInt16BE(code, 0);
      this._send(0x8, p);
    }
    this.readyState = 2;
    setTimeout(() => this._sock.destroy(), 200).unref?.();
  }
}
