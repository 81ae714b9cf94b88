#!/usr/bin/env python3
"""A minimal page over a plain WebSocket: sends page requests to the agent and prints the
text messages it answers with, one per line, until a message holds the awaited text.

    page_ws.py PORT TIMEOUT_S AWAIT REQUEST...

Each REQUEST is TYPE:FIELD1[:FIELD2], built as a page builds it ("!!" and the 18-digit head).
Exit 0 once a message holds AWAIT, 1 on a time-out or a closed connection. Loopback only."""
import base64
import os
import socket
import struct
import sys
import time


def request(spec):
    parts = spec.split(":", 2)
    kind = int(parts[0])
    f1 = parts[1] if len(parts) > 1 else None
    f2 = parts[2] if len(parts) > 2 else None
    start1 = 20 if f1 is not None else 0
    start2 = 20 + len(f1) if f2 is not None else 0
    return "!!%02d%02d%03d%03d%02d%03d%03d%s%s" % (
        0, 0, 0, 0, kind, start1, start2, f1 or "", f2 or "")


def send_text(sock, text):
    data = text.encode()
    mask = os.urandom(4)
    head = bytes([0x81])
    n = len(data)
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack(">H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", n)
    sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))


def read_exact(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            raise EOFError
        out += chunk
    return out


def read_message(sock):
    payload = b""
    while True:
        b0, b1 = read_exact(sock, 2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack(">H", read_exact(sock, 2))[0]
        elif n == 127:
            n = struct.unpack(">Q", read_exact(sock, 8))[0]
        data = read_exact(sock, n)
        op = b0 & 0x0F
        if op == 8:
            raise EOFError
        if op in (9, 10):
            continue
        payload += data
        if b0 & 0x80:
            return payload.decode("utf-8", "replace")


def main():
    port, timeout, awaited = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
    deadline = time.monotonic() + timeout
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                  "Sec-WebSocket-Version: 13\r\n\r\n" % (port, key)).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += read_exact(sock, 1)
    if b" 101 " not in head.split(b"\r\n")[0]:
        print("handshake refused: " + head.split(b"\r\n")[0].decode())
        return 1
    for spec in sys.argv[4:]:
        send_text(sock, request(spec))
    try:
        while time.monotonic() < deadline:
            sock.settimeout(max(0.1, deadline - time.monotonic()))
            message = read_message(sock)
            print(message[:300])
            if awaited in message:
                return 0
    except (EOFError, socket.timeout, OSError):
        pass
    print("no message holding %r" % awaited)
    return 1


if __name__ == "__main__":
    sys.exit(main())
