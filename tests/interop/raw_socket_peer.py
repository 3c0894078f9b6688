#!/usr/bin/python3
"""A raw socket peer for the transport tests: sends hand-made bytes in separate writes (with
pauses, so they reach the server in separate reads) or coalesced, and prints what comes back.

  raw_socket_peer.py PORT hixie   Hixie-76 text frames (one split over three writes, two in one
                                  write), then the closing handshake FF 00 split over two writes.
  raw_socket_peer.py PORT tcp     raw TCP messages ended by CR LF: a delimiter split over two
                                  writes, several messages in one write, a message whose end
                                  comes later.

Output lines: "PORT <local port>", "REPLY <hex of every byte received>", "DONE".
"""

import socket
import sys
import time

PAUSE = 0.3


def read_until(sock, expected_len, timeout=20.0):
    sock.settimeout(timeout)
    data = b""
    while len(data) < expected_len:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def main():
    port = int(sys.argv[1])
    mode = sys.argv[2]
    sock = socket.create_connection(("127.0.0.1", port), timeout=20)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    print("PORT %d" % sock.getsockname()[1], flush=True)
    if mode == "hixie":
        writes = [b"\x00hello\xff", b"\x00sp", b"li", b"t\xff", b"\x00a\xff\x00b\xff",
                  b"\xff", b"\x00"]
        expected = (b"\x00echo:hello\xff" + b"\x00echo:split\xff" + b"\x00echo:a\xff" +
                    b"\x00echo:b\xff" + b"\xff\x00")
    else:
        writes = [b"A\r", b"\nB\r\nC", b"\r\n", b"D\r\nE\r\n"]
        expected = b"got:A\r\ngot:B\r\ngot:C\r\ngot:D\r\ngot:E\r\n"
    for data in writes:
        sock.sendall(data)
        time.sleep(PAUSE)
    reply = read_until(sock, len(expected))
    print("REPLY %s" % reply.hex(), flush=True)
    sock.close()
    print("DONE", flush=True)


if __name__ == "__main__":
    main()
