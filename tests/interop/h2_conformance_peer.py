#!/usr/bin/python3
"""HTTP/2 conformance cases (RFC 9113, RFC 7541) against the test server on 127.0.0.1, each on a
connection of its own, built from raw frames (hpack for the header blocks).

    h2_conformance_peer.py [--tls] PORT [CASE ...]

The server announces MAX_CONCURRENT_STREAMS 100 and answers GET /size/N with N octets and a
POST with the length of its body (tests/support/H2TestServer.h). Every case sends its frames,
then a PING, and reads what comes back until the PING's acknowledgement or the end of the
connection; it then checks the answer the table names:
    ok                 nothing but the acknowledgement (no GOAWAY, no RST_STREAM);
    goaway CODE        a GOAWAY with CODE, then the connection closed;
    reset CODE         an RST_STREAM with CODE on the case's stream, and the connection lives on;
    closed             the connection closed;
and a few cases check more (a response, the length of a DATA frame). A case that resets a stream
for a malformed request then sends a good request on the next stream, which must be answered.

Prints "PASS <case>" or "FAIL <case>: <reason>" for each case and "DONE"; exits 1 when a case
failed.
"""

import concurrent.futures
import socket
import ssl
import sys
import time

import hpack

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
TIMEOUT = 10.0
SYNC = b"h2-sync!"

DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PUSH_PROMISE, PING, GOAWAY, WINDOW_UPDATE, \
    CONTINUATION = range(10)
END_STREAM = ACK = 0x1
END_HEADERS = 0x4
PADDED = 0x8
PRIORITY_FLAG = 0x20

NO_ERROR, PROTOCOL_ERROR, INTERNAL_ERROR, FLOW_CONTROL_ERROR, SETTINGS_TIMEOUT, STREAM_CLOSED, \
    FRAME_SIZE_ERROR, REFUSED_STREAM, CANCEL, COMPRESSION_ERROR = range(10)
CODE_NAMES = ["NO_ERROR", "PROTOCOL_ERROR", "INTERNAL_ERROR", "FLOW_CONTROL_ERROR",
              "SETTINGS_TIMEOUT", "STREAM_CLOSED", "FRAME_SIZE_ERROR", "REFUSED_STREAM", "CANCEL",
              "COMPRESSION_ERROR", "CONNECT_ERROR", "ENHANCE_YOUR_CALM"]


class Failed(Exception):
    pass


def check(condition, reason):
    if not condition:
        raise Failed(reason)


def name_of(code):
    return CODE_NAMES[code] if code < len(CODE_NAMES) else str(code)


def frame(kind, flags, stream, payload=b""):
    """A frame as it goes on the wire; nothing is checked, so faulty frames can be made."""
    return (len(payload).to_bytes(3, "big") + bytes([kind, flags]) +
            (stream & 0xFFFFFFFF).to_bytes(4, "big") + payload)


def be32(value):
    return value.to_bytes(4, "big")


def settings(*entries, ack=False):
    return frame(SETTINGS, ACK if ack else 0, 0,
                 b"".join(k.to_bytes(2, "big") + be32(v) for k, v in entries))


def ping(payload=b"12345678", ack=False, stream=0):
    return frame(PING, ACK if ack else 0, stream, payload)


def window_update(stream, increment):
    return frame(WINDOW_UPDATE, 0, stream, be32(increment))


def rst_stream(stream, code):
    return frame(RST_STREAM, 0, stream, be32(code))


def priority(stream, depends_on=0, weight=16):
    return frame(PRIORITY, 0, stream, be32(depends_on) + bytes([weight - 1]))


def data(stream, payload, end=True, pad=None):
    flags = END_STREAM if end else 0
    if pad is not None:
        flags |= PADDED
        payload = bytes([pad]) + payload + b"\0" * min(pad, 255)
    return frame(DATA, flags, stream, payload)


class Events:
    """What the server sent in answer to a case."""

    def __init__(self):
        self.goaway = None  # (code, last stream)
        self.resets = {}  # stream -> code
        self.reset_count = 0  # every RST_STREAM, a stream's later ones too
        self.headers = {}  # stream -> fields of its first block
        self.blocks = {}  # stream -> the octets of its first block
        self.data = {}  # stream -> [lengths of its DATA frames]
        self.ended = set()
        self.synced = False
        self.closed = False
        self.other = []

    def describe(self):
        parts = []
        if self.goaway:
            parts.append("GOAWAY %s" % name_of(self.goaway[0]))
        for stream, code in sorted(self.resets.items()):
            parts.append("RST_STREAM %d %s" % (stream, name_of(code)))
        if self.closed:
            parts.append("closed")
        if self.synced:
            parts.append("ping answered")
        return ", ".join(parts) or "nothing"


class Conn:
    def __init__(self, port, tls, entries=(), handshake=True):
        sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            context.set_alpn_protocols(["h2"])
            sock = context.wrap_socket(sock, server_hostname="localhost")
            check(sock.selected_alpn_protocol() == "h2", "ALPN %r" % sock.selected_alpn_protocol())
        self.sock = sock
        self.buffer = b""
        self.closed = False
        self.encoder = hpack.Encoder()
        self.decoder = hpack.Decoder()
        self.block = {}  # stream -> header block fragments of the server's open block
        self.server = {}
        self.events = Events()
        if handshake:
            self.send(PREFACE + settings(*entries))
            deadline = time.time() + TIMEOUT
            while True:
                kind, flags, stream, payload = self.next(deadline)
                if kind == SETTINGS and not flags & ACK:
                    break
            for at in range(0, len(payload), 6):
                self.server[int.from_bytes(payload[at:at + 2], "big")] = \
                    int.from_bytes(payload[at + 2:at + 6], "big")
            self.send(settings(ack=True))

    def setting(self, key, default):
        return self.server.get(key, default)

    def send(self, *chunks):
        try:
            self.sock.sendall(b"".join(chunks))
        except OSError:
            pass  # the server has ended the connection: its answer is read all the same

    def fields(self, path="/size/10", method="GET", extra=()):
        return [(":method", method), (":scheme", "http"), (":path", path),
                (":authority", "127.0.0.1")] + list(extra)

    def encode(self, fields):
        return self.encoder.encode(fields)

    def headers(self, stream, fields=None, end=True, end_headers=True, flags=0, prefix=b"",
                block=None):
        if block is None:
            block = self.encode(fields if fields is not None else self.fields())
        flags |= (END_STREAM if end else 0) | (END_HEADERS if end_headers else 0)
        return frame(HEADERS, flags, stream, prefix + block)

    def next(self, deadline):
        """The next frame (kind, flags, stream, payload); raises Failed on close or time-out."""
        while True:
            if len(self.buffer) >= 9:
                length = int.from_bytes(self.buffer[0:3], "big")
                if len(self.buffer) >= 9 + length:
                    head, self.buffer = self.buffer[:9 + length], self.buffer[9 + length:]
                    return (head[3], head[4], int.from_bytes(head[5:9], "big") & 0x7FFFFFFF,
                            head[9:])
            check(not self.closed, "the connection closed")
            left = deadline - time.time()
            check(left > 0, "no answer in time")
            self.sock.settimeout(left)
            try:
                got = self.sock.recv(65536)
            except socket.timeout:
                continue
            except (ConnectionResetError, ssl.SSLError, OSError):
                got = b""
            if not got:
                self.closed = True
            self.buffer += got

    def take(self, kind, flags, stream, payload):
        """Records one frame of the server's in the events."""
        ev = self.events
        if kind == GOAWAY:
            ev.goaway = (int.from_bytes(payload[4:8], "big"),
                         int.from_bytes(payload[0:4], "big") & 0x7FFFFFFF)
        elif kind == RST_STREAM:
            ev.resets.setdefault(stream, int.from_bytes(payload[0:4], "big"))
            ev.reset_count += 1
        elif kind == PING and flags & ACK and payload == SYNC:
            ev.synced = True
        elif kind == PING and not flags & ACK:
            self.send(ping(payload, ack=True))
        elif kind in (HEADERS, CONTINUATION):
            if kind == HEADERS:
                at = 0
                end = len(payload)
                if flags & PADDED:
                    end -= payload[0]
                    at = 1
                if flags & PRIORITY_FLAG:
                    at += 5
                self.block[stream] = [payload[at:end], bool(flags & END_STREAM)]
            else:
                self.block.setdefault(stream, [b"", False])[0] += payload
            if flags & END_HEADERS:
                fragment, ends = self.block.pop(stream)
                decoded = self.decoder.decode(fragment)
                ev.headers.setdefault(stream, dict(decoded))
                ev.blocks.setdefault(stream, bytes(fragment))
                if ends:
                    ev.ended.add(stream)
        elif kind == DATA:
            ev.data.setdefault(stream, []).append(len(payload))
            if flags & END_STREAM:
                ev.ended.add(stream)
        else:
            ev.other.append((kind, flags, stream))

    def answer(self, seconds=TIMEOUT):
        """Sends the sync PING and records what comes until its acknowledgement or the end."""
        self.send(ping(SYNC))
        deadline = time.time() + seconds
        try:
            while not self.events.synced:
                self.take(*self.next(deadline))
        except Failed:
            pass
        if self.events.goaway is not None:
            # After a GOAWAY the server closes: read to the end.
            try:
                while True:
                    self.take(*self.next(deadline))
            except Failed:
                pass
        self.events.closed = self.closed
        return self.events

    def wait(self, until, seconds=TIMEOUT):
        """Reads frames until until() holds."""
        deadline = time.time() + seconds
        while not until():
            self.take(*self.next(deadline))

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


# ---- Expectations ----------------------------------------------------------------------------

def expect_ok(ev):
    check(ev.goaway is None and not ev.resets and ev.synced and not ev.closed,
          "expected no error, got " + ev.describe())


def expect_goaway(ev, code):
    check(ev.goaway is not None, "expected GOAWAY %s, got %s" % (name_of(code), ev.describe()))
    check(ev.goaway[0] == code, "expected GOAWAY %s, got %s" % (name_of(code), ev.describe()))
    check(ev.closed, "the connection stays open after the GOAWAY")


def expect_reset(ev, stream, code):
    check(ev.goaway is None and ev.resets.get(stream) == code,
          "expected RST_STREAM %d %s, got %s" % (stream, name_of(code), ev.describe()))
    check(ev.synced, "the connection did not live on: " + ev.describe())


def serves_next(c, stream):
    """A good request on stream is answered: the connection (and its coder) goes on."""
    c.events = Events()
    c.send(c.headers(stream, c.fields("/size/3")))
    c.wait(lambda: stream in c.events.ended or c.events.goaway or stream in c.events.resets)
    check(c.events.headers.get(stream, {}).get(":status") == "200",
          "the next request got " + c.events.describe())


CASES = []


def case(name, section):
    def register(run):
        CASES.append((name, section, run))
        return run
    return register


# ---- §3.4 the preface, §4 frames ---------------------------------------------------------------

@case("preface", "3.4")
def _(port, tls):
    c = Conn(port, tls)
    expect_ok(c.answer())


@case("preface-invalid", "3.4")
def _(port, tls):
    c = Conn(port, tls, handshake=False)
    c.send(b"PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n" + settings())
    ev = c.answer()
    check(ev.closed and not ev.synced, "expected the connection closed, got " + ev.describe())


@case("unknown-frame-type", "4.1")
def _(port, tls):
    c = Conn(port, tls)
    c.send(frame(0x16, 0, 0, b"\0" * 8))
    expect_ok(c.answer())


@case("undefined-flags", "4.1")
def _(port, tls):
    c = Conn(port, tls)
    c.send(frame(PING, 0x16, 0, SYNC))  # answered with ACK alone
    expect_ok(c.answer())


@case("reserved-bit", "4.1")
def _(port, tls):
    c = Conn(port, tls)
    c.send(c.headers(1 | 0x80000000))
    c.wait(lambda: 1 in c.events.ended)
    expect_ok(c.answer())


@case("data-max-frame-size", "4.2")
def _(port, tls):
    c = Conn(port, tls)
    c.send(c.headers(1, c.fields("/up", "POST"), end=False), data(1, b"x" * 16384))
    c.wait(lambda: 1 in c.events.ended)
    check(c.events.headers[1].get(":status") == "200", "no answer to the POST")


@case("data-over-max-frame-size", "4.2")
def _(port, tls):
    c = Conn(port, tls)
    size = c.setting(5, 16384)
    c.send(c.headers(1, c.fields("/up", "POST"), end=False), data(1, b"x" * (size + 1)))
    expect_goaway(c.answer(), FRAME_SIZE_ERROR)


@case("headers-over-max-frame-size", "4.2")
def _(port, tls):
    c = Conn(port, tls)
    size = c.setting(5, 16384)
    big = [("x-big-%d" % i, "v" * 1000) for i in range(size // 500 + 2)]
    c.send(c.headers(1, c.fields(extra=big)))
    expect_goaway(c.answer(), FRAME_SIZE_ERROR)


@case("invalid-header-block", "4.3")
def _(port, tls):
    c = Conn(port, tls)
    c.send(c.headers(1, block=b"\xff\xff\xff\xff\xff\xff\xff\xff\x7f"))
    expect_goaway(c.answer(), COMPRESSION_ERROR)


@case("priority-inside-block", "4.3")
def _(port, tls):
    c = Conn(port, tls)
    c.send(c.headers(1, end_headers=False), priority(1))
    expect_goaway(c.answer(), PROTOCOL_ERROR)


@case("headers-inside-block", "4.3")
def _(port, tls):
    c = Conn(port, tls)
    c.send(c.headers(1, end_headers=False), c.headers(3))
    expect_goaway(c.answer(), PROTOCOL_ERROR)


@case("data-inside-block", "4.3")
def _(port, tls):
    c = Conn(port, tls)
    c.send(c.headers(1, end=False, end_headers=False), data(1, b"x"))
    expect_goaway(c.answer(), PROTOCOL_ERROR)


# ---- §5.1 stream states ----------------------------------------------------------------------

@case("idle-data", "5.1")
def _(port, tls):
    c = Conn(port, tls)
    c.send(data(1, b"x"))
    expect_goaway(c.answer(), PROTOCOL_ERROR)


@case("idle-rst-stream", "5.1")
def _(port, tls):
    c = Conn(port, tls)
    c.send(rst_stream(1, CANCEL))
    expect_goaway(c.answer(), PROTOCOL_ERROR)


@case("idle-window-update", "5.1")
def _(port, tls):
    c = Conn(port, tls)
    c.send(window_update(1, 100))
    expect_goaway(c.answer(), PROTOCOL_ERROR)


@case("idle-continuation", "5.1")
def _(port, tls):
    c = Conn(port, tls)
    c.send(frame(CONTINUATION, END_HEADERS, 1, c.encode(c.fields())))
    expect_goaway(c.answer(), PROTOCOL_ERROR)


@case("idle-priority", "5.1")
def _(port, tls):
    c = Conn(port, tls)
    c.send(priority(3, 0), c.headers(1))
    c.wait(lambda: 1 in c.events.ended)
    expect_ok(c.answer())


def half_closed(port, tls, then, method="GET"):
    """A request ended by its HEADERS, then the frames then(c) makes on its stream at once (the
    stream is half-closed (remote), or closed when the answer went first)."""
    c = Conn(port, tls)
    c.send(c.headers(1, c.fields("/size/10" if method == "GET" else "/up", method)), *then(c))
    return c


@case("half-closed-remote-data-get", "5.1")
def _(port, tls):
    c = half_closed(port, tls, lambda c: [data(1, b"x" * 100)])
    expect_reset(c.answer(), 1, STREAM_CLOSED)


@case("half-closed-remote-data-post", "5.1")
def _(port, tls):
    c = half_closed(port, tls, lambda c: [data(1, b"x" * 100)], "POST")
    expect_reset(c.answer(), 1, STREAM_CLOSED)


@case("half-closed-remote-headers", "5.1")
def _(port, tls):
    c = half_closed(port, tls, lambda c: [c.headers(1)])
    expect_goaway(c.answer(), STREAM_CLOSED)


@case("half-closed-remote-continuation", "5.1")
def _(port, tls):
    c = half_closed(port, tls, lambda c: [frame(CONTINUATION, END_HEADERS, 1, b"")])
    expect_goaway(c.answer(), PROTOCOL_ERROR)


@case("half-closed-remote-allowed", "5.1")
def _(port, tls):
    c = half_closed(port, tls, lambda c: [window_update(1, 100), priority(1, 0)])
    c.wait(lambda: 1 in c.events.ended)
    expect_ok(c.answer())


def after_reset(port, tls, then):
    """A request left open, reset by the client (CANCEL), then the frames then(c) makes."""
    c = Conn(port, tls)
    c.send(c.headers(1, c.fields("/up", "POST"), end=False), rst_stream(1, CANCEL), *then(c))
    return c


@case("reset-data", "5.1")
def _(port, tls):
    c = after_reset(port, tls, lambda c: [data(1, b"x" * 100)])
    ev = c.answer()
    expect_reset(ev, 1, STREAM_CLOSED)
    serves_next(c, 3)


@case("reset-headers", "5.1")
def _(port, tls):
    c = after_reset(port, tls, lambda c: [c.headers(1)])
    expect_goaway(c.answer(), STREAM_CLOSED)


@case("reset-continuation", "5.1")
def _(port, tls):
    c = after_reset(port, tls, lambda c: [frame(CONTINUATION, END_HEADERS, 1, b"")])
    expect_goaway(c.answer(), PROTOCOL_ERROR)


@case("reset-allowed", "5.1")
def _(port, tls):
    c = after_reset(port, tls, lambda c: [priority(1, 0), rst_stream(1, CANCEL),
                                          window_update(1, 1)])
    expect_ok(c.answer())


def closed(port, tls, then):
    """A request answered whole (the stream closed on both sides), then then(c)'s frames."""
    c = Conn(port, tls)
    c.send(c.headers(1))
    c.wait(lambda: 1 in c.events.ended)
    c.events = Events()
    c.send(*then(c))
    return c


@case("closed-data", "5.1")
def _(port, tls):
    c = closed(port, tls, lambda c: [data(1, b"x" * 100)])
    expect_reset(c.answer(), 1, STREAM_CLOSED)
    serves_next(c, 3)


@case("closed-data-window-returned", "6.9")
def _(port, tls):
    # DATA refused or dropped on a closed stream still counts against the connection's window:
    # the server gives it back, so a body that needs that room goes through afterwards.
    c = closed(port, tls, lambda c: [data(1, b"x" * 16384, end=False) for _ in range(3)])
    c.wait(lambda: any(kind == WINDOW_UPDATE and stream == 0
                       for kind, _, stream in c.events.other))
    c.send(c.headers(3, c.fields("/up", "POST"), end=False), data(3, b"y" * 16000, end=False),
           data(3, b"y" * 14000))
    c.wait(lambda: 3 in c.events.ended or c.events.goaway or 3 in c.events.resets)
    check(c.events.headers.get(3, {}).get(":status") == "200",
          "the body after the dropped DATA got " + c.events.describe())


@case("closed-headers", "5.1")
def _(port, tls):
    c = closed(port, tls, lambda c: [c.headers(1)])
    expect_goaway(c.answer(), STREAM_CLOSED)


@case("closed-continuation", "5.1")
def _(port, tls):
    c = closed(port, tls, lambda c: [frame(CONTINUATION, END_HEADERS, 1, b"")])
    expect_goaway(c.answer(), PROTOCOL_ERROR)


@case("closed-allowed", "5.1")
def _(port, tls):
    c = closed(port, tls, lambda c: [window_update(1, 1), priority(1, 0), rst_stream(1, CANCEL)])
    expect_ok(c.answer())


def too_large(c, stream):
    """A POST announcing a body far past what the server takes: answered 413, then reset."""
    return c.headers(stream, c.fields("/up", "POST", [("content-length", str(2 ** 40))]),
                     end=False)


@case("late-frames-on-many-reset-streams", "5.1")
def _(port, tls):
    # 300 streams reset here (413 and RST_STREAM NO_ERROR), more than a server may remember
    # one by one; then what the client sent before it saw the resets: DATA and a trailer section
    # on every one of them. All of it is dropped (the blocks decoded, so the coder stays in
    # step), nothing is reset again and the connection goes on.
    c = Conn(port, tls)
    streams = [1 + 2 * i for i in range(300)]
    c.send(*[too_large(c, s) for s in streams])
    c.send(*[data(s, b"x" * 100, end=False) for s in streams])
    c.send(*[c.headers(s, [("x-trailer", "late")]) for s in streams])
    ev = c.answer(30)
    check(ev.goaway is None and ev.synced, "the connection did not live on: " + ev.describe())
    check(ev.reset_count == len(streams) and set(ev.resets.values()) == {NO_ERROR},
          "%d resets for %d streams: %s" % (ev.reset_count, len(streams), ev.describe()))
    serves_next(c, 601)


@case("refused-streams-before-settings", "5.1.2")
def _(port, tls):
    # 1,200 streams opened before the server's SETTINGS were seen: those past its limit are
    # refused (the client may retry them), the others kept, and the connection goes on.
    c = Conn(port, tls, handshake=False)
    streams = [1 + 2 * i for i in range(1200)]
    c.send(PREFACE + settings(),
           *[c.headers(s, c.fields("/up", "POST"), end=False) for s in streams])
    c.send(settings(ack=True))
    ev = c.answer(30)
    check(ev.goaway is None and ev.synced, "the connection did not live on: " + ev.describe())
    refused = [s for s, code in ev.resets.items() if code == REFUSED_STREAM]
    check(len(refused) == len(ev.resets) and len(refused) >= 1000,
          "%d of %d resets REFUSED_STREAM" % (len(refused), len(ev.resets)))
    check(1 not in ev.resets, "the first stream was refused")
    c.events = Events()
    c.send(data(1, b"abc"))
    c.wait(lambda: 1 in c.events.ended or c.events.goaway is not None)
    check(c.events.headers.get(1, {}).get(":status") == "200",
          "the first stream got " + c.events.describe())


@case("uploads-too-large-in-a-row", "8.1")
def _(port, tls):
    # 1,100 uploads past the server's limit, one after another: each answered 413 and reset,
    # the server's own refusal and not the client's fault, so the connection goes on.
    c = Conn(port, tls)
    streams = [1 + 2 * i for i in range(1100)]
    c.send(*[too_large(c, s) for s in streams])
    ev = c.answer(30)
    check(ev.goaway is None and ev.synced, "the connection did not live on: " + ev.describe())
    answered = [s for s in streams if ev.headers.get(s, {}).get(":status") == "413"]
    check(len(answered) == len(streams), "%d of %d answered 413" % (len(answered), len(streams)))
    serves_next(c, 1 + 2 * len(streams))


@case("even-stream", "5.1.1")
def _(port, tls):
    c = Conn(port, tls)
    c.send(c.headers(2))
    expect_goaway(c.answer(), PROTOCOL_ERROR)


@case("lower-stream", "5.1.1")
def _(port, tls):
    c = Conn(port, tls)
    c.send(c.headers(5))
    c.wait(lambda: 5 in c.events.ended)
    c.send(c.headers(3))
    expect_goaway(c.answer(), PROTOCOL_ERROR)


@case("concurrent-streams", "5.1.2")
def _(port, tls):
    c = Conn(port, tls)
    limit = c.setting(3, None)
    check(limit is not None and limit <= 200, "the server announces no small limit: %r" % limit)
    c.send(*[c.headers(1 + 2 * i, c.fields("/up", "POST"), end=False) for i in range(limit + 1)])
    expect_reset(c.answer(), 1 + 2 * limit, REFUSED_STREAM)


# ---- §5.3 priority, §5.4 errors, §5.5 extensions -----------------------------------------------

@case("headers-depend-on-itself", "5.3.1")
def _(port, tls):
    c = Conn(port, tls)
    c.send(c.headers(1, flags=PRIORITY_FLAG, prefix=be32(1) + b"\x0f"))
    expect_reset(c.answer(), 1, PROTOCOL_ERROR)
    serves_next(c, 3)


@case("priority-depend-on-itself-idle", "5.3.1")
def _(port, tls):
    c = Conn(port, tls)
    c.send(priority(1, 1))
    expect_reset(c.answer(), 1, PROTOCOL_ERROR)


@case("priority-depend-on-itself-open", "5.3.1")
def _(port, tls):
    c = Conn(port, tls)
    c.send(c.headers(1, c.fields("/up", "POST"), end=False), priority(1, 1))
    expect_reset(c.answer(), 1, PROTOCOL_ERROR)
    serves_next(c, 3)


@case("priority-exclusive", "5.3")
def _(port, tls):
    c = Conn(port, tls)
    c.send(c.headers(1, flags=PRIORITY_FLAG, prefix=be32(0x80000000 | 0) + b"\xff"),
           priority(3, 0x80000001), c.headers(5, flags=PRIORITY_FLAG, prefix=be32(3) + b"\x00"))
    c.wait(lambda: {1, 5} <= c.events.ended)
    expect_ok(c.answer())


@case("goaway-then-close", "5.4.1")
def _(port, tls):
    c = Conn(port, tls)
    c.send(settings(ack=True) + b"", frame(SETTINGS, 0, 1, b""))
    expect_goaway(c.answer(), PROTOCOL_ERROR)


@case("unknown-frame-inside-block", "5.5")
def _(port, tls):
    c = Conn(port, tls)
    c.send(c.headers(1, end_headers=False), frame(0x16, 0, 0, b"\0" * 8))
    expect_goaway(c.answer(), PROTOCOL_ERROR)


# ---- §6 frame definitions --------------------------------------------------------------------

@case("data-stream-0", "6.1")
def _(port, tls):
    c = Conn(port, tls)
    c.send(data(0, b"x"))
    expect_goaway(c.answer(), PROTOCOL_ERROR)


@case("data-pad-too-long", "6.1")
def _(port, tls):
    c = Conn(port, tls)
    c.send(c.headers(1, c.fields("/up", "POST"), end=False),
           frame(DATA, PADDED | END_STREAM, 1, bytes([6]) + b"xxxxx"))
    expect_goaway(c.answer(), PROTOCOL_ERROR)


@case("data-padded", "6.1")
def _(port, tls):
    c = Conn(port, tls)
    c.send(c.headers(1, c.fields("/up", "POST"), end=False), data(1, b"abcde", pad=10))
    c.wait(lambda: 1 in c.events.ended)
    expect_ok(c.answer())


@case("headers-stream-0", "6.2")
def _(port, tls):
    c = Conn(port, tls)
    c.send(c.headers(0))
    expect_goaway(c.answer(), PROTOCOL_ERROR)


@case("headers-pad-too-long", "6.2")
def _(port, tls):
    c = Conn(port, tls)
    block = c.encode(c.fields())
    c.send(frame(HEADERS, END_HEADERS | END_STREAM | PADDED, 1, bytes([len(block) + 1]) + block))
    expect_goaway(c.answer(), PROTOCOL_ERROR)


@case("headers-padded-with-priority", "6.2")
def _(port, tls):
    c = Conn(port, tls)
    block = c.encode(c.fields())
    c.send(frame(HEADERS, END_HEADERS | END_STREAM | PADDED | PRIORITY_FLAG, 1,
                 bytes([3]) + be32(0) + b"\x10" + block + b"\0\0\0"))
    c.wait(lambda: 1 in c.events.ended)
    expect_ok(c.answer())


@case("priority-stream-0", "6.3")
def _(port, tls):
    c = Conn(port, tls)
    c.send(priority(0))
    expect_goaway(c.answer(), PROTOCOL_ERROR)


@case("priority-length-4", "6.3")
def _(port, tls):
    c = Conn(port, tls)
    c.send(c.headers(1, c.fields("/up", "POST"), end=False), frame(PRIORITY, 0, 1, be32(0)))
    expect_reset(c.answer(), 1, FRAME_SIZE_ERROR)


@case("rst-stream-stream-0", "6.4")
def _(port, tls):
    c = Conn(port, tls)
    c.send(rst_stream(0, CANCEL))
    expect_goaway(c.answer(), PROTOCOL_ERROR)


@case("rst-stream-length-3", "6.4")
def _(port, tls):
    c = Conn(port, tls)
    c.send(c.headers(1, c.fields("/up", "POST"), end=False), frame(RST_STREAM, 0, 1, b"\0\0\0"))
    expect_goaway(c.answer(), FRAME_SIZE_ERROR)


@case("settings-ack-with-payload", "6.5")
def _(port, tls):
    c = Conn(port, tls)
    c.send(frame(SETTINGS, ACK, 0, b"\0\x01\0\0\x10\0"))
    expect_goaway(c.answer(), FRAME_SIZE_ERROR)


@case("settings-stream-1", "6.5")
def _(port, tls):
    c = Conn(port, tls)
    c.send(frame(SETTINGS, 0, 1, b""))
    expect_goaway(c.answer(), PROTOCOL_ERROR)


@case("settings-length-3", "6.5")
def _(port, tls):
    c = Conn(port, tls)
    c.send(frame(SETTINGS, 0, 0, b"\0\x02\0"))
    expect_goaway(c.answer(), FRAME_SIZE_ERROR)


@case("settings-enable-push-2", "6.5.2")
def _(port, tls):
    c = Conn(port, tls)
    c.send(settings((2, 2)))
    expect_goaway(c.answer(), PROTOCOL_ERROR)


@case("settings-initial-window-too-large", "6.5.2")
def _(port, tls):
    c = Conn(port, tls)
    c.send(settings((4, 2 ** 31)))
    expect_goaway(c.answer(), FLOW_CONTROL_ERROR)


@case("settings-max-frame-size-too-small", "6.5.2")
def _(port, tls):
    c = Conn(port, tls)
    c.send(settings((5, 16383)))
    expect_goaway(c.answer(), PROTOCOL_ERROR)


@case("settings-max-frame-size-too-large", "6.5.2")
def _(port, tls):
    c = Conn(port, tls)
    c.send(settings((5, 2 ** 24)))
    expect_goaway(c.answer(), PROTOCOL_ERROR)


@case("settings-unknown", "6.5.2")
def _(port, tls):
    c = Conn(port, tls)
    c.send(settings((0xFF, 1)))
    ev = c.answer()
    expect_ok(ev)
    check((SETTINGS, ACK, 0) in ev.other, "the SETTINGS were not acknowledged")


@case("settings-initial-window-twice", "6.5.3")
def _(port, tls):
    c = Conn(port, tls, entries=[(4, 100), (4, 1)])
    c.send(c.headers(1))
    c.wait(lambda: 1 in c.events.data)
    check(c.events.data[1] == [1], "DATA frames %r with a window of 1" % c.events.data[1])


@case("ping", "6.7")
def _(port, tls):
    c = Conn(port, tls)
    expect_ok(c.answer())


@case("ping-ack-unanswered", "6.7")
def _(port, tls):
    c = Conn(port, tls)
    c.send(ping(b"unasked!", ack=True))
    ev = c.answer()
    expect_ok(ev)
    check(not any(kind == PING for kind, _, _ in ev.other), "a PING acknowledgement was answered")


@case("ping-stream-1", "6.7")
def _(port, tls):
    c = Conn(port, tls)
    c.send(ping(stream=1))
    expect_goaway(c.answer(), PROTOCOL_ERROR)


@case("ping-length-6", "6.7")
def _(port, tls):
    c = Conn(port, tls)
    c.send(frame(PING, 0, 0, b"123456"))
    expect_goaway(c.answer(), FRAME_SIZE_ERROR)


@case("goaway-from-the-client", "6.8")
def _(port, tls):
    c = Conn(port, tls)
    c.send(c.headers(1))
    c.wait(lambda: 1 in c.events.ended)
    c.send(frame(GOAWAY, 0, 0, be32(0) + be32(NO_ERROR)))
    expect_ok(c.answer())


@case("goaway-stream-1", "6.8")
def _(port, tls):
    c = Conn(port, tls)
    c.send(frame(GOAWAY, 0, 1, be32(0) + be32(0)))
    expect_goaway(c.answer(), PROTOCOL_ERROR)


@case("window-update-0-connection", "6.9")
def _(port, tls):
    c = Conn(port, tls)
    c.send(window_update(0, 0))
    expect_goaway(c.answer(), PROTOCOL_ERROR)


@case("window-update-0-stream", "6.9")
def _(port, tls):
    c = Conn(port, tls)
    c.send(c.headers(1, c.fields("/up", "POST"), end=False), window_update(1, 0))
    expect_reset(c.answer(), 1, PROTOCOL_ERROR)
    serves_next(c, 3)


@case("window-update-length-3", "6.9")
def _(port, tls):
    c = Conn(port, tls)
    c.send(frame(WINDOW_UPDATE, 0, 0, b"\0\0\x01"))
    expect_goaway(c.answer(), FRAME_SIZE_ERROR)


@case("window-initial-1", "6.9.1")
def _(port, tls):
    c = Conn(port, tls, entries=[(4, 1)])
    c.send(c.headers(1))
    c.wait(lambda: 1 in c.events.data)
    check(c.events.data[1] == [1], "DATA frames %r with a window of 1" % c.events.data[1])


@case("window-connection-overflow", "6.9.1")
def _(port, tls):
    c = Conn(port, tls)
    c.send(window_update(0, 2 ** 31 - 1))
    expect_goaway(c.answer(), FLOW_CONTROL_ERROR)


@case("window-stream-overflow", "6.9.1")
def _(port, tls):
    c = Conn(port, tls)
    c.send(c.headers(1, c.fields("/up", "POST"), end=False), window_update(1, 2 ** 31 - 1))
    expect_reset(c.answer(), 1, FLOW_CONTROL_ERROR)


@case("window-initial-changed", "6.9.2")
def _(port, tls):
    c = Conn(port, tls, entries=[(4, 0)])
    c.send(c.headers(1))
    c.wait(lambda: 1 in c.events.headers)
    c.send(settings((4, 1)))
    c.wait(lambda: 1 in c.events.data)
    check(c.events.data[1] == [1], "DATA frames %r with a window of 1" % c.events.data[1])


@case("window-negative", "6.9.2")
def _(port, tls):
    c = Conn(port, tls, entries=[(4, 5)])
    c.send(c.headers(1))
    c.wait(lambda: sum(c.events.data.get(1, [])) >= 5)
    c.send(settings((4, 3)), window_update(1, 3))  # the window: 5 - 5 - 2 + 3 = 1
    c.wait(lambda: sum(c.events.data.get(1, [])) >= 6)
    check(c.events.data[1] == [5, 1], "DATA frames %r" % c.events.data[1])


@case("window-initial-over-max", "6.9.2")
def _(port, tls):
    c = Conn(port, tls)
    c.send(c.headers(1, c.fields("/up", "POST"), end=False), window_update(1, 2 ** 31 - 1 - 65535),
           settings((4, 65536)))
    expect_goaway(c.answer(), FLOW_CONTROL_ERROR)


@case("continuation-several", "6.10")
def _(port, tls):
    c = Conn(port, tls)
    block = c.encode(c.fields(extra=[("x-a", "a" * 40), ("x-b", "b" * 40)]))
    third = len(block) // 3
    c.send(c.headers(1, block=block[:third], end_headers=False),
           frame(CONTINUATION, 0, 1, block[third:2 * third]),
           frame(CONTINUATION, END_HEADERS, 1, block[2 * third:]))
    c.wait(lambda: 1 in c.events.ended)
    expect_ok(c.answer())


@case("continuation-after-end-headers", "6.10")
def _(port, tls):
    c = Conn(port, tls)
    c.send(c.headers(1, c.fields("/up", "POST"), end=False), frame(CONTINUATION, END_HEADERS, 1))
    expect_goaway(c.answer(), PROTOCOL_ERROR)


@case("continuation-stream-0", "6.10")
def _(port, tls):
    c = Conn(port, tls)
    c.send(c.headers(1, end_headers=False), frame(CONTINUATION, END_HEADERS, 0))
    expect_goaway(c.answer(), PROTOCOL_ERROR)


@case("continuation-other-stream", "6.10")
def _(port, tls):
    c = Conn(port, tls)
    c.send(c.headers(1, end_headers=False), frame(CONTINUATION, END_HEADERS, 3))
    expect_goaway(c.answer(), PROTOCOL_ERROR)


@case("continuation-after-data", "6.10")
def _(port, tls):
    c = Conn(port, tls)
    c.send(c.headers(1, c.fields("/up", "POST"), end=False), data(1, b"x", end=False),
           frame(CONTINUATION, END_HEADERS, 1))
    expect_goaway(c.answer(), PROTOCOL_ERROR)


# ---- §8 messages: a malformed request resets its stream ----------------------------------------

def malformed(fields_of, end=True, body=None, trailers=None):
    """The request of fields_of(c) (with body and trailers when given) is malformed: its stream
    is reset with PROTOCOL_ERROR and the next request on the connection is answered."""
    def run(port, tls):
        c = Conn(port, tls)
        frames = [c.headers(1, fields_of(c), end=end and body is None and trailers is None)]
        for at, chunk in enumerate(body or []):
            frames.append(data(1, chunk, end=trailers is None and at == len(body) - 1))
        if trailers is not None:
            frames.append(c.headers(1, trailers[0], end=trailers[1]))
        c.send(*frames)
        expect_reset(c.answer(), 1, PROTOCOL_ERROR)
        serves_next(c, 3)
    return run


MALFORMED = [
    ("second-headers-without-end-stream", "8.1",
     malformed(lambda c: c.fields("/up", "POST"), body=[b"abc"],
               trailers=([("x-trailer", "1")], False))),
    ("uppercase-field-name", "8.2",
     malformed(lambda c: c.fields(extra=[("X-Upper", "1")]))),
    ("field-value-with-newline", "8.2.1",
     malformed(lambda c: c.fields(extra=[("x-bad", "a\r\nb")]))),
    ("unknown-pseudo-header", "8.3",
     malformed(lambda c: c.fields() + [(":foo", "bar")])),
    ("response-pseudo-header", "8.3",
     malformed(lambda c: c.fields() + [(":status", "200")])),
    ("pseudo-header-in-trailers", "8.3",
     malformed(lambda c: c.fields("/up", "POST"), body=[b"abc"],
               trailers=([(":method", "POST")], True))),
    ("pseudo-header-after-field", "8.3",
     malformed(lambda c: [(":method", "GET"), (":scheme", "http"), ("x-a", "1"), (":path", "/"),
                          (":authority", "127.0.0.1")])),
    ("connection-specific-field", "8.2.2",
     malformed(lambda c: c.fields(extra=[("connection", "keep-alive")]))),
    ("te-not-trailers", "8.2.2",
     malformed(lambda c: c.fields(extra=[("te", "gzip")]))),
    ("empty-path", "8.3.1",
     malformed(lambda c: [(":method", "GET"), (":scheme", "http"), (":path", ""),
                          (":authority", "127.0.0.1")])),
    ("no-method", "8.3.1",
     malformed(lambda c: [(":scheme", "http"), (":path", "/"), (":authority", "127.0.0.1")])),
    ("no-scheme", "8.3.1",
     malformed(lambda c: [(":method", "GET"), (":path", "/"), (":authority", "127.0.0.1")])),
    ("no-path", "8.3.1",
     malformed(lambda c: [(":method", "GET"), (":scheme", "http"), (":authority", "127.0.0.1")])),
    ("method-twice", "8.3.1",
     malformed(lambda c: c.fields() + [(":method", "GET")])),
    ("scheme-twice", "8.3.1",
     malformed(lambda c: c.fields() + [(":scheme", "http")])),
    ("path-twice", "8.3.1",
     malformed(lambda c: c.fields() + [(":path", "/")])),
    ("content-length-one-data", "8.1.1",
     malformed(lambda c: c.fields("/up", "POST", [("content-length", "1")]), body=[b"test"])),
    ("content-length-several-data", "8.1.1",
     malformed(lambda c: c.fields("/up", "POST", [("content-length", "1")]),
               body=[b"test", b"test"])),
    ("content-length-no-data", "8.1.1",
     malformed(lambda c: c.fields("/up", "POST", [("content-length", "4")]))),
]
for _name, _section, _run in MALFORMED:
    case(_name, _section)(_run)


@case("body-in-several-frames", "8.1")
def _(port, tls):
    c = Conn(port, tls)
    c.send(c.headers(1, c.fields("/up", "POST"), end=False), data(1, b"a" * 100, end=False),
           data(1, b"", end=False), data(1, b"b" * 50, pad=20))
    c.wait(lambda: 1 in c.events.ended)
    check(sum(c.events.data.get(1, [])) == 3, "the answer to a body of 150 octets")
    expect_ok(c.answer())


@case("streams-interleaved", "5.1")
def _(port, tls):
    c = Conn(port, tls)
    c.send(c.headers(1, c.fields("/up", "POST"), end=False),
           c.headers(3, c.fields("/up", "POST"), end=False), data(3, b"x" * 10),
           rst_stream(1, CANCEL), c.headers(5, flags=PRIORITY_FLAG, prefix=be32(99) + b"\x10"))
    c.wait(lambda: {3, 5} <= c.events.ended)
    expect_ok(c.answer())


@case("te-trailers", "8.2.2")
def _(port, tls):
    c = Conn(port, tls)
    c.send(c.headers(1, c.fields(extra=[("te", "trailers")])))
    c.wait(lambda: 1 in c.events.ended)
    expect_ok(c.answer())


@case("trailers", "8.1")
def _(port, tls):
    c = Conn(port, tls)
    c.send(c.headers(1, c.fields("/up", "POST"), end=False), data(1, b"abcd", end=False),
           c.headers(1, [("x-trailer", "1")]))
    c.wait(lambda: 1 in c.events.ended)
    expect_ok(c.answer())


@case("content-length-matches", "8.1.1")
def _(port, tls):
    c = Conn(port, tls)
    c.send(c.headers(1, c.fields("/up", "POST", [("content-length", "8")]), end=False),
           data(1, b"test", end=False), data(1, b"test"))
    c.wait(lambda: 1 in c.events.ended)
    expect_ok(c.answer())


@case("client-push-promise", "8.4")
def _(port, tls):
    c = Conn(port, tls)
    c.send(c.headers(1, c.fields("/up", "POST"), end=False),
           frame(PUSH_PROMISE, END_HEADERS, 1, be32(2) + c.encode(c.fields())))
    expect_goaway(c.answer(), PROTOCOL_ERROR)


# ---- RFC 7541 header compression -------------------------------------------------------------

def compression(block):
    def run(port, tls):
        c = Conn(port, tls)
        c.send(c.headers(1, block=block))
        expect_goaway(c.answer(), COMPRESSION_ERROR)
    return run


HPACK = [
    ("hpack-index-0", "7541/6.1", b"\x80"),
    ("hpack-index-past-tables", "7541/2.3.3", b"\xff\xff\x00"),
    ("hpack-name-index-past-tables", "7541/6.2", b"\x7f\xff\x00\x01a"),
    ("hpack-table-size-over-settings", "7541/4.2", b"\x3f\xe2\x1f\x82"),
    ("hpack-table-size-after-field", "7541/4.2", b"\x82\x20"),
    ("hpack-huffman-eos", "7541/5.2", b"\x82\x04\x84\xff\xff\xff\xff"),
    ("hpack-huffman-padding-long", "7541/5.2", b"\x82\x04\x82\x1f\xff"),
    ("hpack-huffman-padding-not-ones", "7541/5.2", b"\x82\x04\x81\x18"),
    ("hpack-string-past-block", "7541/5.2", b"\x82\x04\x8a\x1c"),
]
for _name, _section, _block in HPACK:
    case(_name, _section)(compression(_block))


@case("hpack-table-size-update", "7541/4.2")
def _(port, tls):
    c = Conn(port, tls)
    c.send(c.headers(1, block=b"\x20" + hpack.Encoder().encode(c.fields())))
    c.wait(lambda: 1 in c.events.ended)
    expect_ok(c.answer())


def size_update(size):
    """A dynamic table size update (RFC 7541 §6.3): 001 and a 5-bit prefix integer."""
    if size < 31:
        return bytes([0x20 | size])
    out, size = [0x3F], size - 31
    while size >= 128:
        out.append(0x80 | size & 0x7F)
        size >>= 7
    return bytes(out + [size])


def table_size_down_and_up(low):
    """The client's SETTINGS_HEADER_TABLE_SIZE goes down to low and back to 4096 between two
    responses: the next response's block starts with both sizes, the lowest first."""
    def run(port, tls):
        c = Conn(port, tls)
        c.send(c.headers(1))
        c.wait(lambda: 1 in c.events.ended)
        c.send(settings((1, low)), settings((1, 4096)), c.headers(3))
        c.wait(lambda: 3 in c.events.ended)
        expected = size_update(low) + size_update(4096)
        block = c.events.blocks.get(3, b"")
        check(block.startswith(expected),
              "the block starts %s, not %s" % (block[:len(expected)].hex(), expected.hex()))
        expect_ok(c.answer())
    return run


for _low in (0, 100):
    case("hpack-table-size-down-to-%d-and-up" % _low, "7541/4.2")(table_size_down_and_up(_low))


# ---- Running ---------------------------------------------------------------------------------

def outcome(port, tls, name, section, run):
    try:
        run(port, tls)
        return "PASS %s" % name
    except Failed as e:
        return "FAIL %s (%s): %s" % (name, section, e)
    except Exception as e:  # a fault of the case itself
        return "FAIL %s (%s): %s %s" % (name, section, type(e).__name__, e)


def main():
    args = sys.argv[1:]
    tls = "--tls" in args
    args = [a for a in args if a != "--tls"]
    port = int(args[0])
    wanted = set(args[1:])
    chosen = [c for c in CASES if not wanted or c[0] in wanted]
    # The cases wait on the server, each on its own connection: a few run side by side.
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        lines = list(pool.map(lambda c: outcome(port, tls, *c), chosen))
    for line in lines:
        print(line)
    print("DONE")
    return 0 if all(line.startswith("PASS") for line in lines) else 1


if __name__ == "__main__":
    sys.exit(main())
