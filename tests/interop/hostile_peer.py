#!/usr/bin/python3
"""Hostile peers on raw sockets against a WebSocket server on 127.0.0.1.

  hostile_peer.py [--tls] PORT nonreader READERS STALLED TEXTS SIZE [QUIET]
      READERS clients that read and STALLED clients that never read (small receive buffers)
      join; one more client sends TEXTS texts of SIZE bytes. Prints "READER <i> <count> <ok>"
      per reader (ok: every text once, in order) and, after QUIET more seconds in which the
      stalled clients still read nothing, "STALLED <i> dropped|open" per stalled client
      (dropped: the server ended its connection). With --tls every client speaks TLS
      (the server's certificate is not checked).
  hostile_peer.py PORT fragments SENDERS SIZE [hixie76]
      SENDERS clients each send the first SIZE bytes of a fragmented message and go silent
      (hixie76: Hixie-76 clients, each the start of a text frame that never ends). Prints
      "CLOSE <code>" for each one the server closed with a close frame (code -1: closed
      without one; always -1 for Hixie-76, which has no close codes) and "SILENT" for each
      still open after a while.
  hostile_peer.py PORT slowopen
      Sends an opening request one byte every 0.3 s. Prints "STATUS <code>" of the answer (0:
      none) and "CLOSED" once the server ended the connection.
  hostile_peer.py PORT opening NAME
      Sends one opening request that is wrong in the way NAME says (badkey, shortkey,
      badversion, bigheader, cutblock, nokey, nul, manyextensions, manyprotocols, good) and
      prints "STATUS <code>", then "HEADER <line>" for each header line of the answer.
  hostile_peer.py PORT http NAME
      Plain HTTP/1.x on one connection, as NAME says: keepalive (two requests, the second
      after the first answer), pipeline (three requests in one write), bytewise (a request
      sent one byte per write), nohost, twohosts, http10 (HTTP/1.0 without Host), absolute
      (absolute-form target with another Host), doublechunked, identitychunked (a coding before
      chunked), tecl (Transfer-Encoding and Content-Length, the body never sent), http10chunked
      (a chunked HTTP/1.0 request that asks for keep-alive, another request behind it),
      chunkblank (a chunk size after a blank), chunkextcr and trailercr (a bare CR in a chunk
      extension, in a trailer line), emptyline (an empty line before the first request line).
      Prints "REPLY <code> <body>"
      for each answer in order, then "CLOSED" when the server ended the connection, else "OPEN".
  hostile_peer.py PORT trickle KIND INTERVAL
      Sends the head of a POST whose body comes one byte every INTERVAL ms: KIND length
      (Content-Length 100000), chunked (one chunk of 100000 bytes) or xhr (a long-polling post
      with Content-Length 100000). Prints "STATUS <code>" of the answer (0: none) and "CLOSED"
      once the server ended the connection, else "OPEN" after 60 s.
  hostile_peer.py PORT posts COUNT SIZE PATH
      COUNT clients each post a body of SIZE bytes to PATH at once (Content-Length), sending
      as fast as the server reads. Prints "POST <code>" per client (0: closed without an
      answer).
  hostile_peer.py PORT hogs COUNT KEEP
      Opens COUNT connections that send nothing (as many as the system lets this process open),
      closes all but KEEP of them, then one client upgrades and exchanges a ping. Prints
      "HOGS <n>" (connections opened), "REFUSED <n>" (those the server refused or ended),
      "STATUS <code>" of the client's upgrade and "PONG" on an answer.
  hostile_peer.py PORT holders HEADERS PARTIAL PARTSIZE LARGE
      HEADERS clients send only the header of a 1 MiB text and PARTIAL clients, one after the
      other (each once the server holds what the one before sent), send the first fragment, of
      PARTSIZE bytes, of a text they never end (PARTSIZE may list one size per partial client,
      separated by commas); then one client sends "hello" and another a text of LARGE bytes,
      while a reader reads. Prints "SMALL ok|missing", "LARGE ok|missing" (what the reader
      got), "HEADERS open <n>" and "PARTIAL <code>" per partial sender in order (its close code;
      0: still open 2 s after the first of them was closed).
  hostile_peer.py PORT burst CLIENTS SIZE
      CLIENTS clients each send one text of SIZE bytes at once and read everything. Prints
      "KEPT <n>" (clients the server did not drop) and "GOT <i> <count>" per client.
  hostile_peer.py [--tls] PORT bigcast STALLED SIZE PID
      STALLED clients that never read (small receive buffers) and one reader join; one more
      client sends one text of SIZE bytes. The resident memory of process PID (the server's) is
      taken before the text and at its peak while the text is relayed. Prints "READER ok|wrong|
      missing" (ok: the text whole, once) and "GROWTH <KiB>" (peak less the memory before).
  hostile_peer.py PORT pingflood READERS PINGS TEXTS SIZE
      READERS clients that read join, and a client on the path /flood that never reads (small
      receive buffer); one more client sends texts. The flooder sends PINGS pings of 125 bytes
      at once; once its first MiB is sent (or all of it) the sender sends TEXTS texts of SIZE
      bytes while the flood goes on and the readers keep up. Prints "READER <i> <count> <ok>"
      per reader as nonreader does, "WHILE open|dropped" (whether the server had ended the
      flooder's connection when the readers had their texts) and "FLOODER dropped|open" (whether the server ends it within
      a while after that); the flooder never reads, also to find out.
  hostile_peer.py PORT badutf8
      A reader joins; a sender sends a text ending in a lone F4 byte, then another client
      sends "ok". Prints "SENDER CLOSE <code>" and "READER <texts>" (the texts it got, joined
      by ",").
"""

import base64
import os
import select
import socket
import ssl
import struct
import sys
import threading
import time

HOST = "127.0.0.1"
TIMEOUT = 30.0
TLS = None  # the client context when the clients speak TLS


def connect(port, rcvbuf=None):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    sock.settimeout(TIMEOUT)
    sock.connect((HOST, port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if TLS:
        sock = TLS.wrap_socket(sock)
    return sock


def readable(socks, timeout):
    """The sockets with bytes to read: TLS bytes already deciphered first, then select's."""
    ready = [s for s in socks if isinstance(s, ssl.SSLSocket) and s.pending()]
    if ready:
        return ready
    return select.select(socks, [], [], timeout)[0]


def request(path="/", key=None, version="13", extra=""):
    if key is None:
        key = base64.b64encode(os.urandom(16)).decode()
    return ("GET %s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: %s\r\n%s\r\n"
            % (path, HOST, key, version, extra)).encode()


def read_head(sock):
    """The answer's status code and header lines; (0, []) when the server closed first."""
    data = b""
    while b"\r\n\r\n" not in data:
        try:
            chunk = sock.recv(4096)
        except (ConnectionResetError, socket.timeout):
            chunk = b""
        if not chunk:
            break
        data += chunk
    head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1")
    lines = head.split("\r\n")
    parts = lines[0].split(" ")
    status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
    return status, lines[1:]


def upgrade(port, path="/", rcvbuf=None):
    sock = connect(port, rcvbuf)
    sock.sendall(request(path))
    status, _ = read_head(sock)
    if status != 101:
        raise RuntimeError("upgrade answered %d" % status)
    return sock


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise RuntimeError("the server ended the connection")
        data += chunk
    return data


def known(*socks):
    """Waits until the server has opened each connection: it answers a ping only once it reads
    the connection's frames, which it does after the connection has become one that relays
    reach. Reads the pong and nothing past it."""
    for sock in socks:
        sock.sendall(frame(0x9, b"joined"))
    for sock in socks:
        head = recv_exact(sock, 2)
        if head[0] & 0x0F != 0xA:
            raise RuntimeError("a frame of opcode %d before the pong" % (head[0] & 0x0F))
        recv_exact(sock, head[1] & 0x7F)


def hixie_upgrade(port, path="/"):
    """A Hixie-76 client with the draft's sample keys; the answer is read whole."""
    sock = connect(port)
    sock.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: Upgrade\r\nUpgrade: WebSocket\r\n"
                  "Sec-WebSocket-Key1: 4 @1  46546xW%%0l 1 5\r\n"
                  "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\nOrigin: http://%s\r\n\r\n"
                  % (path, HOST, HOST)).encode() + b"^n:ds[4U")
    data = b""
    while data.find(b"\r\n\r\n") < 0 or len(data) < data.find(b"\r\n\r\n") + 4 + 16:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    if not data.startswith(b"HTTP/1.1 101 "):
        raise RuntimeError("Hixie-76 upgrade answered %r" % data[:40])
    return sock


def frame(opcode, payload, fin=True):
    first = (0x80 if fin else 0) | opcode
    mask = os.urandom(4)
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", first, 0x80 | n)
    elif n < 65536:
        head = struct.pack("!BBH", first, 0x80 | 126, n)
    else:
        head = struct.pack("!BBQ", first, 0x80 | 127, n)
    masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload)) if n < 4096 else \
        (int.from_bytes(payload, "big") ^ int.from_bytes((mask * (n // 4 + 1))[:n], "big")
         ).to_bytes(n, "big")
    return head + mask + masked


class Reader:
    """Reads server frames (unmasked) from a socket as they come."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""
        self.ended = False

    def feed(self):
        try:
            chunk = self.sock.recv(1 << 20)
        except (ConnectionResetError, BrokenPipeError, ssl.SSLError):
            chunk = b""
        if not chunk:
            self.ended = True
        self.buffer += chunk
        return len(chunk)

    def frames(self):
        out = []
        while len(self.buffer) >= 2:
            b0, b1 = self.buffer[0], self.buffer[1]
            n = b1 & 0x7F
            at = 2
            if n == 126:
                if len(self.buffer) < 4:
                    break
                n = struct.unpack("!H", self.buffer[2:4])[0]
                at = 4
            elif n == 127:
                if len(self.buffer) < 10:
                    break
                n = struct.unpack("!Q", self.buffer[2:10])[0]
                at = 10
            if len(self.buffer) < at + n:
                break
            out.append((b0 & 0x0F, self.buffer[at:at + n]))
            self.buffer = self.buffer[at + n:]
        return out


def ended_by_server(sock, timeout):
    """True when the server ends the connection (end of stream, reset or close frame)."""
    sock.settimeout(timeout)
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            chunk = sock.recv(1 << 20)
        except (ConnectionResetError, BrokenPipeError, ssl.SSLError):
            return True
        except socket.timeout:
            return False
        if not chunk:
            return True
    return False


def relay_texts(sender, good, texts, size):
    """The sender sends texts numbered from 0 while the readers keep up (the sender goes on only
    while nothing waits for them); returns the numbers each reader got, in order (a reader the
    server ended gets nothing more). The run is bounded by its progress, not by a time: it ends
    once TIMEOUT passes without the server taking a byte from the sender nor a reader getting
    one, however slowly a loaded machine relays."""
    parts = [Reader(s) for s in good]
    got = [[] for _ in good]
    out = memoryview(b"")
    made = 0  # texts made so far
    sending = True
    deadline = time.time() + TIMEOUT
    while time.time() < deadline:
        moved = False
        # Keep up as a reader would: take all that waits before the sender goes on.
        while True:
            ready = readable([p.sock for p in parts if not p.ended], 0)
            if not ready:
                break
            for r, reader in enumerate(parts):
                if reader.sock in ready:
                    count = reader.feed()
                    got[r].extend(p[:6] for op, p in reader.frames() if op == 0x1)
                    moved = moved or count > 0
        if not out and sending and made < texts:
            out = memoryview(frame(0x1, (b"%06d:" % made) + b"x" * (size - 7)))
            made += 1
        if not out and all(len(g) >= texts or p.ended for g, p in zip(got, parts)):
            break
        # Up to a second for either side.
        writable = select.select([p.sock for p in parts if not p.ended],
                                 [sender] if out else [], [], 1.0)[1]
        if writable:
            try:
                taken = sender.send(out[:65536])
            except OSError:  # the server takes nothing more from the sender
                out, sending = memoryview(b""), False
            else:
                out = out[taken:]
                moved = moved or taken > 0
        if moved:
            deadline = time.time() + TIMEOUT
    return got


def print_readers(got, texts):
    expected = [b"%06d" % i for i in range(texts)]
    for r, g in enumerate(got):
        print("READER %d %d %s" % (r, len(g), "ok" if g == expected else "wrong"), flush=True)


def nonreader(port, readers, stalled, texts, size, quiet=0):
    good = [upgrade(port) for _ in range(readers)]
    stuck = [upgrade(port, rcvbuf=4096) for _ in range(stalled)]
    sender = upgrade(port)
    known(*good, *stuck, sender)  # every join is known to the server before the first text
    print_readers(relay_texts(sender, good, texts, size), texts)
    time.sleep(quiet)  # the stalled clients still read nothing
    for i, sock in enumerate(stuck):
        print("STALLED %d %s" % (i, "dropped" if ended_by_server(sock, 20) else "open"),
              flush=True)


def still_open(sock):
    """Whether the server has not ended the connection, seen without reading what waits: a
    frame the server ignores (an unasked pong) is sent, which fails once the server has reset
    the connection or ended it."""
    try:
        sock.send(frame(0xA, b""), socket.MSG_DONTWAIT)
    except BlockingIOError:
        return True
    except OSError:
        return False
    return True


def dropped_unread(sock, timeout):
    """True when the server ends the connection within timeout, seen as still_open sees it:
    what waits is never read, so the client stays one that does not read."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if not still_open(sock):
            return True
        time.sleep(0.1)
    return not still_open(sock)


def pingflood(port, readers, pings, texts, size):
    good = [upgrade(port) for _ in range(readers)]
    flooder = upgrade(port, "/flood", rcvbuf=4096)
    sender = upgrade(port)
    known(*good, flooder, sender)  # every join is known to the server before the first text
    failed = []
    flooding = threading.Event()

    def flood():
        # The texts go while the flood does: once its first MiB is on its way (or all of it).
        data = memoryview(frame(0x9, b"p" * 125) * pings)
        try:
            for at in range(0, len(data), 65536):
                flooder.sendall(data[at:at + 65536])
                if at >= 1 << 20:
                    flooding.set()
        except OSError:
            failed.append(True)
        flooding.set()
    thread = threading.Thread(target=flood)
    thread.start()
    flooding.wait(TIMEOUT)
    print_readers(relay_texts(sender, good, texts, size), texts)
    print("WHILE %s" % ("open" if not failed and still_open(flooder) else "dropped"), flush=True)
    print("FLOODER %s" % ("dropped" if dropped_unread(flooder, 20) else "open"), flush=True)
    thread.join()


def fragments(port, senders, size, kind="rfc6455"):
    hixie = kind == "hixie76"
    socks = []
    for _ in range(senders):
        sock = hixie_upgrade(port) if hixie else upgrade(port)
        try:
            sock.sendall(b"\x00" + b"a" * size if hixie else frame(0x1, b"a" * size, fin=False))
        except (ConnectionResetError, BrokenPipeError):
            pass
        socks.append(sock)
    readers = [Reader(sock) for sock in socks]
    codes = [None] * len(socks)
    deadline = time.time() + 3.0
    while time.time() < deadline:
        waiting = [r.sock for i, r in enumerate(readers) if codes[i] is None and not r.ended]
        if not waiting:
            break
        ready, _, _ = select.select(waiting, [], [], max(0.0, deadline - time.time()))
        for i, reader in enumerate(readers):
            if reader.sock not in ready:
                continue
            reader.feed()
            if hixie:
                if b"\xff\x00" in reader.buffer and codes[i] is None:
                    codes[i] = -1  # the closing handshake
                continue
            for op, payload in reader.frames():
                if op == 0x8 and codes[i] is None:
                    codes[i] = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else 0
    for i, reader in enumerate(readers):
        if codes[i] is not None:
            print("CLOSE %d" % codes[i], flush=True)
        elif reader.ended:
            print("CLOSE -1", flush=True)
        else:
            print("SILENT", flush=True)


def slowopen(port):
    sock = connect(port)
    data = request("/slow")
    sock.settimeout(0.3)
    answer = b""
    for byte in data[:-4]:  # never the empty line that ends the request
        try:
            sock.send(bytes([byte]))
        except (BrokenPipeError, ConnectionResetError):
            break
        try:
            chunk = sock.recv(4096)
            if not chunk:
                break
            answer += chunk
        except socket.timeout:
            pass
        except ConnectionResetError:
            break
    first = answer.split(b"\r\n", 1)[0].split(b" ")
    print("STATUS %s" % (first[1].decode() if len(first) > 1 else "0"), flush=True)
    if ended_by_server(sock, 10):
        print("CLOSED", flush=True)


def opening(port, name):
    requests = {
        "good": request(),
        "badkey": request(key="not base64 at all!"),
        "shortkey": request(key=base64.b64encode(b"0123456789").decode()),
        "badversion": request(version="99"),
        "bigheader": request(extra="X-Filler: %s\r\n" % ("f" * 200000)),
        # The key comes first, then padding that takes the block past the bound of 1,024,000.
        "cutblock": request(extra="".join("X-Pad-%d: %s\r\n" % (i, "p" * 1000)
                                          for i in range(1020))),
        "nokey": ("GET / HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Version: 13\r\n\r\n" % HOST).encode(),
        "nul": request(extra="X-Nul: a\x00b\r\n"),
        # 2,000 permessage-deflate offers, each one the server must decline, in one header.
        "manyextensions": request(extra="Sec-WebSocket-Extensions: %s\r\n" % ", ".join(
            "permessage-deflate; client_max_window_bits=%d" % (16 + i % 3) for i in range(2000))),
        # 5,000 subprotocols, none of them the server's.
        "manyprotocols": request(extra="Sec-WebSocket-Protocol: %s\r\n" % ", ".join(
            "p%d" % i for i in range(5000))),
    }
    sock = connect(port)
    try:
        sock.sendall(requests[name])
    except (BrokenPipeError, ConnectionResetError):
        pass
    status, lines = read_head(sock)
    print("STATUS %d" % status, flush=True)
    for line in lines:
        print("HEADER %s" % line, flush=True)


def read_reply(sock, buf):
    """One answer (status, body) from the bytes of buf and the socket; None when the server
    closed first. buf keeps what follows the answer."""
    while b"\r\n\r\n" not in buf[0]:
        try:
            chunk = sock.recv(65536)
        except (ConnectionResetError, socket.timeout):
            chunk = b""
        if not chunk:
            return None
        buf[0] += chunk
    head, rest = buf[0].split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    while len(rest) < length:
        try:
            chunk = sock.recv(65536)
        except (ConnectionResetError, socket.timeout):
            chunk = b""
        if not chunk:
            break
        rest += chunk
    buf[0] = rest[length:]
    return status, rest[:length].decode("latin-1")


def http(port, name):
    def get(path, extra="Host: %s\r\n" % HOST, version="HTTP/1.1"):
        return ("GET %s %s\r\n%s\r\n" % (path, version, extra)).encode()

    chunked = "POST /chunked HTTP/1.1\r\nHost: %s\r\n%s\r\n3\r\nabc\r\n0\r\n\r\n"
    cases = {
        "keepalive": ([get("/first")], [get("/second", "Host: %s\r\nConnection: close\r\n"
                                                 % HOST)]),
        "pipeline": ([get("/a") + get("/b") + get("/c", "Host: %s\r\nConnection: close\r\n"
                                                    % HOST)], []),
        "bytewise": ([bytes([b]) for b in get("/bytes", "Host: %s\r\nConnection: close\r\n"
                                                % HOST)], []),
        "nohost": ([get("/nohost", "")], []),
        "twohosts": ([get("/two", "Host: a.example\r\nHost: b.example\r\n")], []),
        "http10": ([get("/old", "", "HTTP/1.0")], []),
        "absolute": ([get("http://target.example:81/abs", "Host: other.example\r\n"
                          "Connection: close\r\n")], []),
        "doublechunked": ([(chunked % (HOST, "Transfer-Encoding: chunked\r\n"
                                       "Transfer-Encoding: chunked\r\n")).encode()], []),
        "identitychunked": ([(chunked % (HOST, "Transfer-Encoding: identity, chunked\r\n"))
                             .encode()], []),
        "tecl": ([("POST /tecl HTTP/1.1\r\nHost: %s\r\nTransfer-Encoding: chunked\r\n"
                   "Content-Length: 100\r\n\r\n" % HOST).encode()], []),
        "http10chunked": ([b"POST /old HTTP/1.0\r\nConnection: keep-alive\r\n"
                           b"Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
                           + get("/behind")], []),
        "chunkblank": ([(chunked % (HOST, "Transfer-Encoding: chunked\r\n"))
                        .replace("\r\n3\r\n", "\r\n 3\r\n").encode()], []),
        "chunkextcr": ([(chunked % (HOST, "Transfer-Encoding: chunked\r\n"))
                        .replace("\r\n3\r\n", "\r\n3;a\rb\r\n").encode()], []),
        "trailercr": ([(chunked % (HOST, "Transfer-Encoding: chunked\r\n"))
                       .replace("0\r\n\r\n", "0\r\nX: a\rb\r\n\r\n").encode()], []),
        "emptyline": ([b"\r\n" + get("/empty", "Host: %s\r\nConnection: close\r\n" % HOST)], []),
    }
    first, second = cases[name]
    sock = connect(port)
    buf = [b""]
    for part in first:
        try:
            sock.sendall(part)
        except (BrokenPipeError, ConnectionResetError):
            break
        if len(first) > 1:
            time.sleep(0.001)  # one byte per segment
    expected = {"pipeline": 3}.get(name, 1)
    for _ in range(expected):
        reply = read_reply(sock, buf)
        if reply is None:
            break
        print("REPLY %d %s" % reply, flush=True)
    for part in second:
        try:
            sock.sendall(part)
        except (BrokenPipeError, ConnectionResetError):
            break
        reply = read_reply(sock, buf)
        if reply is not None:
            print("REPLY %d %s" % reply, flush=True)
    print("CLOSED" if ended_by_server(sock, 10) else "OPEN", flush=True)


def trickle(port, kind, interval):
    size = 100000
    heads = {
        "length": "POST /trickle HTTP/1.1\r\nHost: %s\r\nContent-Length: %d\r\n\r\n"
                  % (HOST, size),
        "chunked": "POST /trickle HTTP/1.1\r\nHost: %s\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "%x\r\n" % (HOST, size),
        "xhr": "POST /vxr/xhr/0123456789ABCDEF0123456789ABCDEF HTTP/1.1\r\nHost: %s\r\n"
               "Content-Length: %d\r\n\r\n" % (HOST, size),
    }
    sock = connect(port)
    sock.sendall(heads[kind].encode())
    answer = b""
    deadline = time.time() + 60
    while time.time() < deadline:
        try:
            if readable([sock], interval / 1000.0):
                chunk = sock.recv(4096)
                if not chunk:
                    break
                answer += chunk
                continue
            sock.send(b"x")
        except (BrokenPipeError, ConnectionResetError):
            break
    first = answer.split(b"\r\n", 1)[0].split(b" ")
    print("STATUS %s" % (first[1].decode() if len(first) > 1 else "0"), flush=True)
    print("CLOSED" if time.time() < deadline or ended_by_server(sock, 1) else "OPEN", flush=True)


def posts(port, count, size, path):
    head = ("POST %s HTTP/1.1\r\nHost: %s\r\nContent-Type: application/octet-stream\r\n"
            "Content-Length: %d\r\nConnection: close\r\n\r\n" % (path, HOST, size)).encode()
    # One request for all: a client sends as soon as it is connected (a copy of its own made
    # after the connect holds a loaded machine's interpreter, and the server may take a client
    # that has said nothing for the handshake's time-out as slow).
    data = head + b"b" * size
    codes = [0] * count

    def client(i):
        sock = connect(port)
        try:
            sock.sendall(data)
        except (BrokenPipeError, ConnectionResetError, socket.timeout):
            pass
        status, _ = read_head(sock)
        codes[i] = status
        sock.close()

    threads = [threading.Thread(target=client, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for code in codes:
        print("POST %d" % code, flush=True)


def hogs(port, count, keep):
    held = []
    for _ in range(count):
        try:
            held.append(connect(port))
        except OSError:
            break
    print("HOGS %d" % len(held), flush=True)
    # The server meets the queued connections in turn (a slow one takes seconds for hundreds).
    # A probe behind them is met after all of them: once it is answered (or refused, or the
    # queue had no room for it), every refusal of the crowd is on its way. Refusals are then
    # counted until none has come for two seconds.
    try:
        probe = connect(port)
        probe.sendall(request("/probe"))
        read_head(probe)
        probe.close()
    except OSError:
        pass
    refused = set()
    for sock in held:
        sock.setblocking(False)
    quiet = time.time() + 2.0
    deadline = time.time() + TIMEOUT
    while time.time() < quiet and time.time() < deadline:
        for i, sock in enumerate(held):
            if i in refused:
                continue
            try:
                # A refusal (503) or the end; an accepted idle connection hears nothing.
                sock.recv(64)
                refused.add(i)
                quiet = time.time() + 2.0
            except BlockingIOError:
                pass
            except OSError:
                refused.add(i)
                quiet = time.time() + 2.0
        time.sleep(0.05)
    for sock in held:
        sock.setblocking(True)
    print("REFUSED %d" % len(refused), flush=True)
    while len(held) > keep:
        held.pop().close()
    sock = connect(port)
    sock.sendall(request("/legit"))
    status, _ = read_head(sock)
    print("STATUS %d" % status, flush=True)
    if status == 101:
        sock.sendall(frame(0x9, b"hello"))
        reader = Reader(sock)
        deadline = time.time() + 10
        while time.time() < deadline and not reader.ended:
            reader.feed()
            if any(op == 0xA for op, _ in reader.frames()):
                print("PONG", flush=True)
                break


def header_only(port, size):
    """A client that sends the header of a masked text of size bytes and nothing more."""
    sock = upgrade(port)
    known(sock)
    sock.sendall(struct.pack("!BBQ", 0x81, 0x80 | 127, size) + os.urandom(4))
    return sock


def close_code(sock, timeout):
    """The code of the server's close frame (-1: closed without one, 0: still open)."""
    reader = Reader(sock)
    deadline = time.time() + timeout
    while time.time() < deadline and not reader.ended:
        if not readable([sock], max(0.0, deadline - time.time())):
            break
        reader.feed()
        for op, payload in reader.frames():
            if op == 0x8:
                return struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else 1005
    return -1 if reader.ended else 0


def read_texts(sock, count, timeout, last=None):
    """Up to count texts read within timeout; with last, until the text last came."""
    reader = Reader(sock)
    got = []
    deadline = time.time() + timeout
    while (len(got) < count if last is None else last not in got) and \
            time.time() < deadline and not reader.ended:
        if readable([sock], 0.2):
            reader.feed()
            got.extend(p for op, p in reader.frames() if op == 0x1)
    return got


def close_codes(socks, timeout, settle):
    """The codes of the server's close frames (-1: closed without one, 0: still open), waiting
    up to timeout for the first to close and then settle seconds more for the others."""
    readers = [Reader(sock) for sock in socks]
    codes = [0] * len(socks)
    deadline = time.time() + timeout
    while time.time() < deadline:
        waiting = [r.sock for i, r in enumerate(readers) if codes[i] == 0]
        if not waiting:
            break
        ready = readable(waiting, max(0.0, deadline - time.time()))
        for i, reader in enumerate(readers):
            if reader.sock not in ready:
                continue
            reader.feed()
            for op, payload in reader.frames():
                if op == 0x8 and codes[i] == 0:
                    codes[i] = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else 1005
            if reader.ended and codes[i] == 0:
                codes[i] = -1
            if codes[i] != 0:
                deadline = min(deadline, time.time() + settle)
    return codes


def holders(port, headers, partial, partsize, large):
    reader = upgrade(port)
    known(reader)
    held = [header_only(port, 1 << 20) for _ in range(headers)]
    parts = []
    sizes = [int(n) for n in str(partsize).split(",")]
    for i in range(partial):
        size = sizes[min(i, len(sizes) - 1)]
        sock = upgrade(port)
        # The first fragment of a text that never ends. The ping after it is answered once the
        # server has read the fragment, so each holder holds its bytes before the next begins.
        sock.sendall(frame(0x1, b"p" * size, fin=False))
        known(sock)
        parts.append(sock)
    small = upgrade(port)
    small.sendall(frame(0x1, b"hello"))
    big = upgrade(port)
    try:
        big.sendall(frame(0x1, b"L" * large))
    except (BrokenPipeError, ConnectionResetError):
        pass
    got = read_texts(reader, 2, TIMEOUT)
    print("SMALL %s" % ("ok" if b"hello" in got else "missing"), flush=True)
    print("LARGE %s" % ("ok" if b"L" * large in got else "missing"), flush=True)
    print("HEADERS open %d" % sum(1 for s in held if close_code(s, 0.05) == 0), flush=True)
    # A holder made to give its room back is closed by its own thread, some while after the
    # room was made: the first close is waited for, then a while more for any other.
    for code in close_codes(parts, TIMEOUT, 2):
        print("PARTIAL %d" % code, flush=True)


def burst(port, clients, size):
    socks = [upgrade(port) for _ in range(clients)]
    known(*socks)
    for i, sock in enumerate(socks):
        text = (b"%06d:" % i) + b"b" * (size - 7)
        sock.sendall(frame(0x1, text))
    readers = [Reader(s) for s in socks]
    got = [0] * clients
    deadline = time.time() + TIMEOUT
    while time.time() < deadline and any(
            got[i] < clients - 1 and not r.ended for i, r in enumerate(readers)):
        ready = readable([r.sock for r in readers if not r.ended], 1.0)
        for i, reader in enumerate(readers):
            if reader.sock in ready:
                reader.feed()
                got[i] += sum(1 for op, _ in reader.frames() if op == 0x1)
    print("KEPT %d" % sum(1 for r in readers if not r.ended), flush=True)
    for i, count in enumerate(got):
        print("GOT %d %d" % (i, count), flush=True)


def badutf8(port):
    reader = upgrade(port)
    sender = upgrade(port)
    known(reader, sender)
    sender.sendall(frame(0x1, b"ab\xf4"))
    print("SENDER CLOSE %d" % close_code(sender, TIMEOUT), flush=True)
    other = upgrade(port)
    known(other)
    other.sendall(frame(0x1, b"ok"))
    # Whatever the refused text made the server relay comes before "ok", sent after it.
    got = read_texts(reader, 0, TIMEOUT, last=b"ok")
    print("READER %s" % ",".join(t.decode("latin-1") for t in got), flush=True)


def resident_kib(pid, field="VmRSS"):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


class PeakMemory:
    """The peak resident memory of a process from now until stop(): the kernel's high-water
    mark reset now where it can be, and samples taken every few milliseconds besides."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = resident_kib(pid)
        try:
            with open("/proc/%d/clear_refs" % pid, "w") as refs:
                refs.write("5")  # resets VmHWM to the present resident memory
            self.marked = True
        except OSError:
            self.marked = False
        self.running = True
        self.thread = threading.Thread(target=self.sample)
        self.thread.start()

    def sample(self):
        while self.running:
            self.peak = max(self.peak, resident_kib(self.pid))
            time.sleep(0.002)

    def stop(self):
        self.running = False
        self.thread.join()
        if self.marked:
            self.peak = max(self.peak, resident_kib(self.pid, "VmHWM"))
        return self.peak


def bigcast(port, stalled, size, pid):
    stuck = [upgrade(port, rcvbuf=4096) for _ in range(stalled)]
    reader = upgrade(port)
    sender = upgrade(port)
    known(*stuck, reader, sender)  # every join is known to the server before the text
    pattern = b"0123456789abcdefghijklmnopqrstuvwxyz"
    text = (pattern * (size // len(pattern) + 1))[:size]
    # A ping after the text: its pong comes once the text's event has returned, that is once
    # the relay has queued the text for every client.
    out = memoryview(frame(0x1, text) + frame(0x9, b"relayed"))
    before = resident_kib(pid)
    peak = PeakMemory(pid)
    got, answered = [], False
    parts = {reader: Reader(reader), sender: Reader(sender)}
    # Bounded by progress, not by a time: it ends once TIMEOUT passes without a byte moving
    # either way, however slowly a loaded machine relays.
    deadline = time.time() + TIMEOUT
    while not (got and answered) and time.time() < deadline:
        open_ = [s for s, p in parts.items() if not p.ended]
        ready = readable(open_, 0)
        writable = []
        if not ready:
            ready, writable = select.select(open_, [sender] if out else [], [], 1.0)[:2]
        moved = False
        for sock in ready:
            moved = parts[sock].feed() > 0 or moved
            for op, payload in parts[sock].frames():
                if sock is reader and op == 0x1:
                    got.append(payload)
                elif sock is sender and op == 0xA and payload == b"relayed":
                    answered = True
        if writable:
            try:
                taken = sender.send(out[:65536])
            except OSError:
                break
            out = out[taken:]
            moved = moved or taken > 0
        if moved:
            deadline = time.time() + TIMEOUT
    growth = peak.stop() - before
    print("READER %s" % ("missing" if not got else "ok" if got == [text] else "wrong"),
          flush=True)
    print("GROWTH %d" % growth, flush=True)
    del stuck


def main():
    global TLS
    argv = sys.argv[1:]
    if argv[0] == "--tls":
        argv = argv[1:]
        TLS = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        TLS.check_hostname = False
        TLS.verify_mode = ssl.CERT_NONE
    port = int(argv[0])
    mode = argv[1]
    args = [int(a) if a.isdigit() else a for a in argv[2:]]
    {"nonreader": nonreader, "fragments": fragments, "slowopen": slowopen, "opening": opening,
     "http": http, "hogs": hogs, "holders": holders, "burst": burst, "badutf8": badutf8,
     "bigcast": bigcast, "pingflood": pingflood, "trickle": trickle,
     "posts": posts}[mode](port, *args)
    print("DONE", flush=True)


if __name__ == "__main__":
    main()
