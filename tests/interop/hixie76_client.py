#!/usr/bin/python3
"""A raw socket client of the Hixie-76 draft with the draft's own sample keys.

  hixie76_client.py PORT

Sends the draft's sample opening request (the third key in a write of its own), prints
"REPLY <hex of the reply up to and including the 16-byte answer>", sends the text frame
"hello" and prints "FRAME <hex of the frame that comes back>", then the closing handshake
FF 00 and prints "CLOSING <hex of the answer>" and "DONE".
"""

import socket
import sys
import time

REQUEST = (b"GET /demo HTTP/1.1\r\n"
           b"Host: example.com\r\n"
           b"Connection: Upgrade\r\n"
           b"Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n"
           b"Sec-WebSocket-Protocol: sample\r\n"
           b"Upgrade: WebSocket\r\n"
           b"Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\n"
           b"Origin: http://example.com\r\n"
           b"\r\n")
KEY3 = b"^n:ds[4U"


def read_until(sock, done):
    data = b""
    while not done(data):
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def main():
    sock = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock.sendall(REQUEST)
    time.sleep(0.2)
    sock.sendall(KEY3)

    def reply_done(d):
        end = d.find(b"\r\n\r\n")
        return end >= 0 and len(d) >= end + 4 + 16
    reply = read_until(sock, reply_done)
    print("REPLY %s" % reply.hex(), flush=True)
    sock.sendall(b"\x00hello\xff")
    frame = read_until(sock, lambda d: d.endswith(b"\xff"))
    print("FRAME %s" % frame.hex(), flush=True)
    sock.sendall(b"\xff\x00")
    closing = read_until(sock, lambda d: len(d) >= 2)
    print("CLOSING %s" % closing.hex(), flush=True)
    print("DONE", flush=True)


main()
