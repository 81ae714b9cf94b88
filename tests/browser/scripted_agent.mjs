// A stand-in for the agent on a loopback port, for what the real one never does on purpose:
// texts made to break a page (HTML in every field) and a connection lost mid-test. It speaks
// plain WebSocket (RFC 6455, text frames) and answers the page's requests from a script.
//
// startScriptedAgent() → { port, setMode(mode), close() }. Modes for a test request (type 12):
//   'hostile'  a route test whose every text holds markup, ending with a report id
//   'lose'     started and some progress, then the connection is dropped
//   'speed'    a short, well-formed speed test
//   'unknown'  the closing messages of a test type the agent does not know

import crypto from 'node:crypto';
import net from 'node:net';

const kGuid = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';

// "%%" + lead, sub, flag, code, type and the two offsets, then the fields.
function message(code, type, field1 = '', field2 = '', lead = '01') {
  const start1 = field1 || field2 ? 20 : 0;
  const start2 = field2 ? 20 + field1.length : 0;
  const pad = (n, w) => String(n).padStart(w, '0');
  return `%%${lead}01000${pad(code, 3)}${pad(type, 2)}${pad(start1, 3)}${pad(start2, 3)}${field1}${
      field2}`;
}

const kMarkup = '<img src=x onerror="window.__pwned=1"><b>bold</b>';

function hostileRoute() {
  const hop = `0,10.0.0.1${kMarkup},0,1,1,1,0,name${kMarkup},-,-;`;
  const text = `bi=no&dir=to&address=127.0.0.1${kMarkup}&pph=1&hopdata=${hop}`;
  return [
    `Route test created ${kMarkup}`,
    message(101, 0, `x=${kMarkup}`),
    message(104, 1, '050', text),
    message(400, 1, `Something went wrong ${kMarkup} \`quoted\``),
    message(107, 1, text),
    message(150, 1, `&ad=audit text ${kMarkup}<script>window.__pwned=2</script>`),
    message(120, 1, '&repid=7', '', '03'),
  ];
}

function speedRun() {
  return [
    'Speed test created',
    message(101, 0),
    message(104, 1, '050', 'cbw=50000&d=d'),
    message(104, 1, '100'),
    message(107, 1, '100&dir=d&bw=50000&qos=99.0&sktused=2&type=socket'),
    message(150, 1, '&ad=audit'),
    message(120, 1, '&repid=8', '', '03'),
  ];
}

function frame(text) {
  const body = Buffer.from(text, 'utf8');
  let head;
  if (body.length < 126) {
    head = Buffer.from([0x81, body.length]);
  } else if (body.length < 65536) {
    head = Buffer.alloc(4);
    head[0] = 0x81;
    head[1] = 126;
    head.writeUInt16BE(body.length, 2);
  } else {
    head = Buffer.alloc(10);
    head[0] = 0x81;
    head[1] = 127;
    head.writeBigUInt64BE(BigInt(body.length), 2);
  }
  return Buffer.concat([head, body]);
}

// The masked frames the page sent, decoded; the rest of the buffer stays for the next read.
function readFrames(state, onText) {
  for (;;) {
    const b = state.buffer;
    if (b.length < 2) return;
    let length = b[1] & 0x7f;
    let offset = 2;
    if (length === 126) {
      if (b.length < 4) return;
      length = b.readUInt16BE(2);
      offset = 4;
    } else if (length === 127) {
      if (b.length < 10) return;
      length = Number(b.readBigUInt64BE(2));
      offset = 10;
    }
    const masked = (b[1] & 0x80) !== 0;
    const mask = masked ? b.subarray(offset, offset + 4) : null;
    if (masked) offset += 4;
    if (b.length < offset + length) return;
    const payload = Buffer.from(b.subarray(offset, offset + length));
    if (mask)
      for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i & 3];
    state.buffer = b.subarray(offset + length);
    const opcode = b[0] & 0x0f;
    if (opcode === 8) return onText(null);
    if (opcode === 1) onText(payload.toString('utf8'));
  }
}

export async function startScriptedAgent() {
  let mode = 'hostile';
  const sockets = new Set();
  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => {});
    const state = {upgraded: false, buffer: Buffer.alloc(0)};
    const send = (text) => socket.writable && socket.write(frame(text));
    const onText = (text) => {
      if (text === null) return socket.end();
      const type = text.slice(12, 14);
      if (type === '99') send(message(999, 1, '5.46'));
      if (type !== '12') return;
      if (mode === 'hostile')
        for (const m of hostileRoute()) send(m);
      if (mode === 'speed')
        for (const m of speedRun()) send(m);
      // An agent without the test type: its three closing messages.
      if (mode === 'unknown') {
        for (const m of [message(102, 1), message(107, 1), message(120, 1)]) send(m);
      }
      if (mode === 'lose') {
        send('Speed test created');
        send(message(101, 0));
        send(message(104, 1, '010', 'cbw=40000&d=d'));
        send(message(104, 1, '020', 'cbw=42000&d=d'));
        setTimeout(() => socket.destroy(), 300);
      }
    };
    socket.on('data', (data) => {
      state.buffer = Buffer.concat([state.buffer, data]);
      if (!state.upgraded) {
        const end = state.buffer.indexOf('\r\n\r\n');
        if (end < 0) return;
        const head = state.buffer.subarray(0, end).toString('latin1');
        const key = /^sec-websocket-key:\s*(\S+)/im.exec(head)?.[1] ?? '';
        const accept = crypto.createHash('sha1').update(key + kGuid).digest('base64');
        socket.write(
            'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n' +
            `Connection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
        state.upgraded = true;
        state.buffer = state.buffer.subarray(end + 4);
      }
      readFrames(state, onText);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    setMode(m) { mode = m; },
    async close() {
      for (const s of sockets) s.destroy();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
