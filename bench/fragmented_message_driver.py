#!/usr/bin/python3
"""The driver of bench/fragmented_message.sh: one client on 127.0.0.1 sends one binary message of
SIZE bytes as frames of FRAME bytes (made before the clock starts, masked with a fresh key each)
and waits for the server's answer, a text with the size it received.

  fragmented_message_driver.py PORT SIZE FRAME

Prints "SECONDS <t>" (from the first byte sent to the answer) or "FAIL <why>".
"""

import base64
import os
import socket
import struct
import sys
import time


def upgrade(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=600)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                  "Sec-WebSocket-Version: 13\r\n\r\n" % key).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(4096)
        if not chunk:
            raise RuntimeError("closed during the upgrade")
        head += chunk
    if not head.startswith(b"HTTP/1.1 101"):
        raise RuntimeError("upgrade answered %r" % head[:40])
    return sock


def masked_frame(first, payload):
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", first, 0x80 | n)
    elif n < 65536:
        head = struct.pack("!BBH", first, 0x80 | 126, n)
    else:
        head = struct.pack("!BBQ", first, 0x80 | 127, n)
    mask = os.urandom(4)
    body = (int.from_bytes(payload, "big") ^
            int.from_bytes((mask * (n // 4 + 1))[:n], "big")).to_bytes(n, "big")
    return head + mask + body


def message_frames(size, frame):
    payload = bytes(range(256)) * (frame // 256 + 1)
    out = []
    sent = 0
    while sent < size:
        n = min(frame, size - sent)
        opcode = 0x2 if sent == 0 else 0x0
        fin = 0x80 if sent + n == size else 0
        out.append(masked_frame(fin | opcode, payload[:n]))
        sent += n
    return b"".join(out)


def read_text(sock):
    """The payload of the first text frame the server sends."""
    data = b""
    while True:
        if len(data) >= 2:
            n = data[1] & 0x7F
            at = 2
            if n == 126 and len(data) >= 4:
                n, at = struct.unpack("!H", data[2:4])[0], 4
            elif n == 127 and len(data) >= 10:
                n, at = struct.unpack("!Q", data[2:10])[0], 10
            if n < 126 or at > 2:
                if len(data) >= at + n:
                    if data[0] & 0x0F == 0x1:
                        return data[at:at + n].decode()
                    data = data[at + n:]
                    continue
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("closed before the answer")
        data += chunk


def main():
    port, size, frame = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    try:
        sock = upgrade(port)
        data = message_frames(size, frame)
        start = time.monotonic()
        sock.sendall(data)
        answer = read_text(sock)
        elapsed = time.monotonic() - start
        sock.close()
    except (OSError, RuntimeError) as e:
        print("FAIL %s" % e, flush=True)
        return
    if answer != str(size):
        print("FAIL answered %r" % answer, flush=True)
    else:
        print("SECONDS %.4f" % elapsed, flush=True)


if __name__ == "__main__":
    main()
