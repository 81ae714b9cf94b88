'use strict';
// The reference WebSocket server for bench/ws_bench.sh, built on Node's `ws` package (installed
// by the script into a scratch directory and found through NODE_PATH). Every message goes back
// as it came, text as text. Listens on ws://127.0.0.1:<port>/ and, when a certificate and key
// are given, on wss://127.0.0.1:<secure port>/ as well.
//
//   node ws_echo_server.js <port> [<secure port> <cert.pem> <key.pem>]
const fs = require('fs');
const https = require('https');
const { WebSocketServer } = require('ws');

const [port, securePort, certFile, keyFile] = process.argv.slice(2);

function echo(server) {
  server.on('connection', (socket) => {
    socket.on('message', (data, isBinary) => socket.send(data, { binary: isBinary }));
  });
}

echo(new WebSocketServer({ host: '127.0.0.1', port: Number(port), perMessageDeflate: false }));

if (securePort) {
  const tls = https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) });
  echo(new WebSocketServer({ server: tls, perMessageDeflate: false }));
  tls.listen(Number(securePort), '127.0.0.1');
}

process.on('SIGTERM', () => process.exit(0));
process.on('SIGINT', () => process.exit(0));
