#!/usr/bin/python3
"""Hostile load for bench/signalhub_relay.sh, on 127.0.0.1. Each mode opens its connections,
prints "READY" and holds them until standard input closes.

  hostile_load.py PORT stall COUNT        clients on "/room" that never read (small buffers)
  hostile_load.py PORT silent COUNT SIZE  clients that each send the first SIZE bytes of a
                                          fragmented text message, then nothing
  hostile_load.py PORT idle COUNT         connections that upgrade and then stay quiet
"""

import base64
import os
import socket
import struct
import sys


def upgrade(port, path, rcvbuf=None):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    sock.settimeout(30)
    sock.connect(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                  "Sec-WebSocket-Version: 13\r\n\r\n" % (path, key)).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(1)
        if not chunk:
            raise RuntimeError("closed during the upgrade")
        head += chunk
    return sock


def fragment(size):
    mask = os.urandom(4)
    head = struct.pack("!BBQ", 0x01, 0x80 | 127, size)  # text, FIN clear
    payload = b"a" * size
    masked = (int.from_bytes(payload, "big") ^
              int.from_bytes((mask * (size // 4 + 1))[:size], "big")).to_bytes(size, "big")
    return head + mask + masked


def main():
    port, mode, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    held = []
    if mode == "stall":
        held = [upgrade(port, "/room", rcvbuf=4096) for _ in range(count)]
    elif mode == "silent":
        data = fragment(int(sys.argv[4]))
        for _ in range(count):
            sock = upgrade(port, "/silent")
            sock.sendall(data)
            held.append(sock)
    else:
        held = [upgrade(port, "/idle") for _ in range(count)]
    print("READY", flush=True)
    sys.stdin.read()
    for sock in held:
        sock.close()


if __name__ == "__main__":
    main()
