#!/usr/bin/python3
"""The loads of bench/input_budget.sh against bench_input_server on 127.0.0.1: many peers that
each send the server large input at once.

  input_budget_load.py PORT posts COUNT SIZE
      COUNT HTTP/1.1 clients each POST a body of SIZE bytes (Content-Length) at once.
  input_budget_load.py PORT h2 STREAMS SIZE
      One HTTP/2 connection (prior knowledge) opens STREAMS POST streams at once and sends each
      a body of SIZE bytes, as fast as the server's windows let it.
  input_budget_load.py PORT deflate COUNT TEXTS SIZE
      COUNT WebSocket clients (permessage-deflate) each send TEXTS compressed texts at once,
      each inflating to SIZE bytes.

Prints "WHOLE <n>" (bodies or texts the server answered as received whole, by their size),
"REFUSED <n>" (refused: a status other than 200, a reset stream, a close frame, or the
connection ended first) and "SECONDS <t>".
"""

import base64
import os
import socket
import struct
import sys
import threading
import time
import zlib

HOST = "127.0.0.1"
TIMEOUT = 600


def connect(port):
    sock = socket.create_connection((HOST, port), timeout=TIMEOUT)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def run_all(count, work):
    """Runs work(i) on count threads at once; the list of their results."""
    results = [None] * count
    start = threading.Barrier(count)

    def one(i):
        start.wait()
        results[i] = work(i)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def posts(port, count, size):
    body = memoryview(b"p" * size)

    def post(_):
        try:
            sock = connect(port)
            sock.sendall(("POST /upload HTTP/1.1\r\nHost: %s\r\nContent-Type: "
                          "application/octet-stream\r\nContent-Length: %d\r\nConnection: close"
                          "\r\n\r\n" % (HOST, size)).encode())
            try:
                sock.sendall(body)
            except OSError:
                pass  # refused while it still sent: its answer may wait to be read
            data = b""
            while True:
                try:
                    chunk = sock.recv(65536)
                except OSError:
                    break
                if not chunk:
                    break
                data += chunk
            sock.close()
            head, _, content = data.partition(b"\r\n\r\n")
            return head.startswith(b"HTTP/1.1 200") and content == str(size).encode()
        except OSError:
            return False

    return run_all(count, post)


def h2_streams(port, streams, size):
    import h2.config
    import h2.connection
    import h2.events

    sock = connect(port)
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    chunk = b"h" * 16384
    left = {}
    for i in range(streams):
        sid = conn.get_next_available_stream_id()
        conn.send_headers(sid, [(":method", "POST"), (":scheme", "http"), (":path", "/upload"),
                                (":authority", "%s:%d" % (HOST, port)),
                                ("content-length", str(size))])
        left[sid] = size
    sock.sendall(conn.data_to_send())
    answers = {}
    bodies = {}
    while len(answers) < streams:
        # Whatever the windows let go, stream by stream.
        for sid in list(left):
            while left[sid] > 0:
                room = min(conn.local_flow_control_window(sid), conn.max_outbound_frame_size,
                           left[sid])
                if room <= 0:
                    break
                left[sid] -= room
                conn.send_data(sid, chunk[:room] if room < len(chunk) else chunk,
                               end_stream=left[sid] == 0)
            if left[sid] == 0:
                del left[sid]
        out = conn.data_to_send()
        if out:
            sock.sendall(out)
        data = sock.recv(1 << 20)
        if not data:
            break
        for event in conn.receive_data(data):
            if isinstance(event, h2.events.ResponseReceived):
                answers[event.stream_id] = dict(event.headers).get(b":status", b"")
            elif isinstance(event, h2.events.DataReceived):
                bodies[event.stream_id] = bodies.get(event.stream_id, b"") + event.data
                conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamReset):
                answers.setdefault(event.stream_id, b"reset")
                left.pop(event.stream_id, None)
            elif isinstance(event, h2.events.ConnectionTerminated):
                break
        out = conn.data_to_send()
        if out:
            sock.sendall(out)
    sock.close()
    return [answers.get(sid) == b"200" and bodies.get(sid) == str(size).encode()
            for sid in range(1, 2 * streams, 2)]


def upgrade(port):
    sock = connect(port)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall(("GET / HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n"
                  "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n" % (HOST, key)).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(1)
        if not chunk:
            raise OSError("closed during the upgrade")
        head += chunk
    if not head.startswith(b"HTTP/1.1 101"):
        raise OSError("upgrade answered %r" % head[:40])
    return sock


def compressed_text_frame(size):
    """A masked text frame whose payload inflates to size bytes (the message's own window)."""
    deflater = zlib.compressobj(9, zlib.DEFLATED, -15)
    payload = deflater.compress(b"a" * size) + deflater.flush(zlib.Z_SYNC_FLUSH)
    payload = payload[:-4]  # the tail 00 00 FF FF that every message leaves off
    n = len(payload)
    head = struct.pack("!BBQ", 0xC1, 0x80 | 127, n) if n >= 65536 else \
        struct.pack("!BBH", 0xC1, 0x80 | 126, n)
    mask = os.urandom(4)
    body = (int.from_bytes(payload, "big") ^
            int.from_bytes((mask * (n // 4 + 1))[:n], "big")).to_bytes(n, "big")
    return head + mask + body


def texts(port, count, each, size):
    frame = compressed_text_frame(size)

    def client(_):
        got = []
        # The server may compress its answers too (with its context kept between them).
        inflater = zlib.decompressobj(-15)
        try:
            sock = upgrade(port)
            sock.sendall(frame * each)
            data = b""
            while len(got) < each:
                while len(data) >= 2:
                    n, at = data[1] & 0x7F, 2
                    if n == 126:
                        if len(data) < 4:
                            break
                        n, at = struct.unpack("!H", data[2:4])[0], 4
                    if len(data) < at + n:
                        break
                    opcode, payload = data[0] & 0x0F, data[at:at + n]
                    compressed = (data[0] & 0x40) != 0
                    data = data[at + n:]
                    if opcode == 0x8:
                        return got + [False] * (each - len(got))
                    if opcode == 0x1:
                        if compressed:
                            payload = inflater.decompress(payload + b"\x00\x00\xff\xff")
                        got.append(payload == str(size).encode())
                if len(got) >= each:
                    break
                chunk = sock.recv(65536)
                if not chunk:
                    break
                data += chunk
            sock.close()
        except OSError:
            pass
        return got + [False] * (each - len(got))

    return [ok for result in run_all(count, client) for ok in result]


def main():
    port, mode = int(sys.argv[1]), sys.argv[2]
    args = [int(a) for a in sys.argv[3:]]
    start = time.monotonic()
    if mode == "posts":
        results = posts(port, *args)
    elif mode == "h2":
        results = h2_streams(port, *args)
    else:
        results = texts(port, *args)
    print("WHOLE %d" % sum(1 for r in results if r), flush=True)
    print("REFUSED %d" % sum(1 for r in results if not r), flush=True)
    print("SECONDS %.1f" % (time.monotonic() - start), flush=True)


if __name__ == "__main__":
    main()
