#!/usr/bin/python3
"""Scripted HTTP/2 clients (python3-h2, hyperframe) against the test server on 127.0.0.1.

    h2_client_peer.py PORT CASE [ARGUMENTS]

The test server answers /size/N with N octets and a POST with the length of its body. Each
case prints "OK <case>" and exits 0, or prints "FAIL <reason>" and exits 1.
"""

import socket
import sys
import threading
import time

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions
import h2.settings
from hyperframe.frame import (ContinuationFrame, Frame, GoAwayFrame, HeadersFrame, PingFrame,
                              RstStreamFrame, SettingsFrame)

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
TIMEOUT = 10.0


class Failed(Exception):
    pass


def check(condition, reason):
    if not condition:
        raise Failed(reason)


def request(path, method="GET", port=0):
    return [(":method", method), (":scheme", "http"), (":path", path),
            (":authority", "127.0.0.1:%d" % port)]


class RawFrames:
    """Splits the octets a server sends into hyperframe frames."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""
        self.at = 0  # where the next frame starts: a backlog of small frames is not copied per frame
        self.closed = False

    def next(self, deadline, only=None):
        """The next frame (of type `only` when given: the others are skipped unparsed)."""
        while True:
            left = len(self.buffer) - self.at
            if left >= 9:
                length = int.from_bytes(self.buffer[self.at:self.at + 3], "big")
                if left >= 9 + length and only is not None and self.buffer[self.at + 3] != only:
                    self.at += 9 + length
                    continue
                if left >= 9 + length:
                    view = memoryview(self.buffer)
                    frame, length = Frame.parse_frame_header(view[self.at:self.at + 9])
                    frame.parse_body(view[self.at + 9:self.at + 9 + length])
                    self.at += 9 + length
                    return frame
            if self.closed or time.time() > deadline:
                return None
            self.sock.settimeout(max(0.01, deadline - time.time()))
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                return None
            except ConnectionResetError:
                data = b""
            if not data:
                self.closed = True
            self.buffer = self.buffer[self.at:] + data
            self.at = 0


def raw_opening_refused(port, frames):
    """Sends the preface and frames; the server must answer GOAWAY PROTOCOL_ERROR and close."""
    sock = socket.create_connection(("127.0.0.1", port))
    sock.sendall(PREFACE + b"".join(f if isinstance(f, bytes) else f.serialize() for f in frames))
    reader = RawFrames(sock)
    deadline = time.time() + TIMEOUT
    goaway = None
    while True:
        frame = reader.next(deadline)
        if frame is None:
            break
        if isinstance(frame, GoAwayFrame):
            goaway = frame
    check(goaway is not None, "no GOAWAY")
    check(goaway.error_code == h2.errors.ErrorCodes.PROTOCOL_ERROR,
          "GOAWAY code %d" % goaway.error_code)
    check(goaway.last_stream_id == 0, "GOAWAY names stream %d" % goaway.last_stream_id)
    check(reader.closed, "the connection stays open")


class Client:
    def __init__(self, port, settings=None):
        self.port = port
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        if settings:
            self.conn.local_settings = h2.settings.Settings(client=True, initial_values=settings)
        self.conn.initiate_connection()
        self.flush()
        self.bodies = {}
        self.ended = set()
        self.status = {}
        self.resets = {}
        self.auto_ack = True
        # Octets of DATA seen on the wire by stream, before h2 takes them.
        self.wire_data = {}
        self.settings_acked = 0
        self.pings_acked = 0

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def count_wire_data(self, data):
        self.pending = getattr(self, "pending", b"") + data
        while len(self.pending) >= 9:
            length = int.from_bytes(self.pending[0:3], "big")
            if len(self.pending) < 9 + length:
                break
            if self.pending[3] == 0:
                stream = int.from_bytes(self.pending[5:9], "big") & 0x7FFFFFFF
                self.wire_data[stream] = self.wire_data.get(stream, 0) + length
            self.pending = self.pending[9 + length:]

    def pump(self, until, timeout=TIMEOUT):
        deadline = time.time() + timeout
        while not until():
            check(time.time() < deadline, "timed out")
            self.sock.settimeout(max(0.01, deadline - time.time()))
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            check(data, "the server closed the connection")
            self.count_wire_data(data)
            for event in self.conn.receive_data(data):
                self.on_event(event)
            self.flush()

    def on_event(self, event):
        if isinstance(event, h2.events.ResponseReceived):
            self.status[event.stream_id] = dict(event.headers).get(b":status")
        elif isinstance(event, h2.events.DataReceived):
            self.bodies[event.stream_id] = self.bodies.get(event.stream_id, b"") + event.data
            if self.auto_ack:
                self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, h2.events.StreamEnded):
            self.ended.add(event.stream_id)
        elif isinstance(event, h2.events.StreamReset):
            self.resets[event.stream_id] = event.error_code
        elif isinstance(event, h2.events.SettingsAcknowledged):
            self.settings_acked += 1
        elif isinstance(event, h2.events.PingAckReceived):
            self.pings_acked += 1
        elif isinstance(event, h2.events.ConnectionTerminated):
            raise Failed("GOAWAY %s" % event.error_code)

    def get_stream(self, headers, end):
        stream = self.conn.get_next_available_stream_id()
        self.conn.send_headers(stream, headers, end_stream=end)
        self.flush()
        return stream

    def send_body(self, stream, body):
        """Sends the body as the windows allow, ending the stream."""
        while body:
            room = min(self.conn.local_flow_control_window(stream), 16384)
            if room <= 0:
                self.pump(lambda: self.conn.local_flow_control_window(stream) > 0)
                continue
            self.conn.send_data(stream, body[:room], end_stream=len(body) <= room)
            body = body[room:]
            self.flush()

    def get(self, path, end=True, method="GET"):
        stream = self.conn.get_next_available_stream_id()
        self.conn.send_headers(stream, request(path, method, self.port), end_stream=end)
        self.flush()
        return stream


def expected(size):
    return bytes((ord("a") + i % 26) for i in range(size))


def case_ping_first(port):
    raw_opening_refused(port, [PingFrame(0, b"12345678")])


def case_headers_stream_0(port):
    # Built by hand: hyperframe refuses to make it. One field, ":method: GET" (index 2).
    headers_on_0 = b"\x00\x00\x01\x01\x04\x00\x00\x00\x00\x82"
    raw_opening_refused(port, [SettingsFrame(0), headers_on_0])


def case_trailers(port):
    c = Client(port)
    stream = c.get("/upload", end=False, method="POST")
    c.conn.send_data(stream, b"hello trailers")
    c.conn.send_headers(stream, [("x-checksum", "abc")], end_stream=True)
    c.flush()
    c.pump(lambda: stream in c.ended)
    check(c.status[stream] == b"200", "status %r" % c.status[stream])
    check(c.bodies[stream] == b"14", "body %r" % c.bodies[stream])


def case_reset_mid_body(port):
    # Large stream windows, the connection's window at its 65535: the server holds the rest of
    # the body queued until the connection's window grows.
    c = Client(port, {h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 2**31 - 1})
    c.auto_ack = False
    c.pump(lambda: c.settings_acked)
    stream = c.get("/size/1000000")
    c.pump(lambda: c.wire_data.get(stream, 0) >= 65535)
    c.conn.reset_stream(stream, h2.errors.ErrorCodes.CANCEL)
    c.conn.increment_flow_control_window(1000000)
    c.flush()
    after = c.wire_data.get(stream, 0)
    c.auto_ack = True
    other = c.get("/size/70000")
    c.pump(lambda: other in c.ended)
    check(c.bodies[other] == expected(70000), "the next stream's body")
    check(c.wire_data.get(stream, 0) == after,
          "%d octets came for the reset stream" % (c.wire_data.get(stream, 0) - after))


def case_small_windows(port):
    c = Client(port, {h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 100})
    c.auto_ack = False
    c.pump(lambda: c.settings_acked)
    streams = [c.get("/size/1000") for _ in range(3)]
    # Each stream gets its 100 octets at once: none waits on another.
    c.pump(lambda: all(c.wire_data.get(s, 0) >= 100 for s in streams))
    for s in streams:
        check(c.wire_data[s] == 100, "stream %d got %d octets" % (s, c.wire_data[s]))
    while not all(s in c.ended for s in streams):
        for s in streams:
            if s not in c.ended:
                c.conn.increment_flow_control_window(100, s)
        c.conn.increment_flow_control_window(300)
        c.flush()
        before = sum(c.wire_data.values())
        c.pump(lambda: sum(c.wire_data.values()) > before or all(s in c.ended for s in streams))
    for s in streams:
        check(c.bodies[s] == expected(1000), "stream %d's body" % s)


def case_limit(port):
    c = Client(port)
    c.pump(lambda: c.settings_acked)
    check(c.conn.remote_settings.max_concurrent_streams == 100,
          "limit %r" % c.conn.remote_settings.max_concurrent_streams)
    # 150 requests, at most 100 at a time: answered streams do not count.
    for batch in (100, 50):
        streams = [c.get("/size/10") for _ in range(batch)]
        c.pump(lambda: all(s in c.ended for s in streams))
    # 100 streams held open: the next one is refused, alone.
    held = [c.get("/hold", end=False, method="POST") for _ in range(100)]
    # Past the client's own check of the limit, as a client that ignores it would.
    c.conn.remote_settings[h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS] = 1000
    c.conn.remote_settings.acknowledge()
    extra = c.get("/size/10")
    c.pump(lambda: extra in c.resets)
    check(c.resets[extra] == h2.errors.ErrorCodes.REFUSED_STREAM, "reset %r" % c.resets[extra])
    c.conn.end_stream(held[0])
    c.flush()
    c.pump(lambda: held[0] in c.ended)
    again = c.get("/size/10")
    c.pump(lambda: again in c.ended)
    check(c.bodies[again] == expected(10), "the stream after the refusal")


def case_table_size_0(port):
    c = Client(port)
    c.conn.update_settings({h2.settings.SettingCodes.HEADER_TABLE_SIZE: 0})
    c.flush()
    c.pump(lambda: c.settings_acked == 2)
    streams = []
    for n in range(20):
        streams.append(c.get("/size/%d" % n))
        c.pump(lambda: streams[-1] in c.ended)
    for n, s in enumerate(streams):
        check(c.status[s] == b"200", "status of request %d" % n)
    # The server's encoder announced the smaller table before using it.
    check(c.conn.decoder.header_table_size == 0,
          "the server's table is %d octets" % c.conn.decoder.header_table_size)


def case_zero_window(port, path, count, leave=""):
    """INITIAL_WINDOW_SIZE 0 and count streams for path. The streams past the server's limit are
    refused; the others get their heads and no DATA. With "leave" the client then goes away;
    else it waits for the server to reset every stalled stream (CANCEL)."""
    count = int(count)
    c = Client(port, {h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
    c.pump(lambda: c.settings_acked)
    limit = c.conn.remote_settings.max_concurrent_streams
    check(limit < count, "the server announces a limit of %r" % limit)
    c.conn.remote_settings[h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS] = count + 1
    c.conn.remote_settings.acknowledge()
    streams = [c.get(path) for _ in range(count)]
    c.pump(lambda: all(s in c.status or s in c.resets for s in streams))
    refused = [s for s in streams if c.resets.get(s) == h2.errors.ErrorCodes.REFUSED_STREAM]
    check(len(refused) == count - limit, "%d refused past a limit of %d" % (len(refused), limit))
    check(not c.wire_data, "DATA came through a shut window")
    if leave:
        c.sock.close()
        return
    taken = [s for s in streams if s not in refused]
    c.pump(lambda: all(s in c.resets for s in taken))
    check(all(c.resets[s] == h2.errors.ErrorCodes.CANCEL for s in taken),
          "resets %r" % set(c.resets[s] for s in taken))


def read_goaway(sock, seconds=TIMEOUT):
    """Reads until the server closes: the GOAWAY it sent (None without one)."""
    reader = RawFrames(sock)
    deadline = time.time() + seconds
    goaway = None
    while True:
        frame = reader.next(deadline, only=GoAwayFrame.type)
        if frame is None:
            break
        goaway = frame
    check(reader.closed, "the connection stays open")
    return goaway


def raw_connection(port, rcvbuf=0):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    sock.connect(("127.0.0.1", port))
    sock.sendall(PREFACE + SettingsFrame(0).serialize())
    return sock


def flood(port, frame, size=2 * 1024 * 1024):
    """A client that sends size octets of a control frame over and over without reading (the
    answers pile up behind a small window), then reads what came: (answers, GOAWAY, closed)."""
    sock = raw_connection(port, rcvbuf=4096)
    chunk = frame.serialize() * 4096
    sent = 0
    sock.settimeout(TIMEOUT)
    try:
        while sent < size:
            sock.sendall(chunk)
            sent += len(chunk)
    except (socket.timeout, OSError):
        pass  # the server ended the connection
    reader = RawFrames(sock)
    deadline = time.time() + TIMEOUT
    answers = 0
    goaway = None
    while True:
        got = reader.next(deadline)
        if got is None:
            break
        if isinstance(got, GoAwayFrame):
            goaway = goaway or got
        elif type(got) is type(frame) and "ACK" in got.flags and goaway is None:
            answers += 1
    sock.close()
    return answers, goaway, reader.closed


def case_goaway(port, kind):
    """A hostile client of the given kind; the server must end with GOAWAY and the code."""
    want = h2.errors.ErrorCodes.ENHANCE_YOUR_CALM
    if kind in ("ping-flood", "settings-flood"):
        answers, goaway, closed = flood(
            port, PingFrame(0, b"12345678") if kind == "ping-flood" else SettingsFrame(0))
        check(closed, "the connection stays open")
        print("ANSWERS %d" % answers)
    elif kind == "made-you-reset":
        # Each request is made to be reset by the server, in turn: a WINDOW_UPDATE of 0 on its
        # stream, its window past 2^31-1, DATA after its end, a body shorter than its
        # content-length.
        sock = raw_connection(port)
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        conn.initiate_connection()
        conn.data_to_send()
        frames = []
        try:
            for _ in range(50):
                for at in range(100):
                    stream = conn.get_next_available_stream_id()
                    on = stream.to_bytes(4, "big")
                    shape = at % 4
                    fields = (request("/size/1", "GET", port) if shape == 2
                              else request("/up", "POST", port))
                    if shape == 3:
                        fields.append(("content-length", "5"))
                    conn.send_headers(stream, fields, end_stream=shape == 2)
                    frames.append(conn.data_to_send())
                    if shape < 2:
                        increment = 0 if shape == 0 else 0x7FFFFFFF
                        frames.append(b"\0\0\x04\x08\0" + on + increment.to_bytes(4, "big"))
                    else:
                        frames.append(b"\0\0\x01\x00\x01" + on + b"x")  # DATA, END_STREAM
                sock.sendall(b"".join(frames))
                frames = []
        except OSError:
            pass
        goaway = read_goaway(sock)
        check(goaway is None or goaway.last_stream_id < 2 * 5000,
              "GOAWAY after %d streams" % (goaway.last_stream_id // 2))
    elif kind == "empty-continuation":
        sock = raw_connection(port)
        head = HeadersFrame(1)
        head.data = b"\x82"  # ":method: GET", the block left open
        sock.sendall(head.serialize())
        empty = ContinuationFrame(1).serialize() * 1000
        try:
            for _ in range(1000):
                sock.sendall(empty)
        except OSError:
            pass
        goaway = read_goaway(sock)
    elif kind == "rapid-reset":
        sock = raw_connection(port)
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        conn.initiate_connection()
        conn.data_to_send()
        sent = 0
        try:
            for _ in range(100):
                for _ in range(100):
                    stream = conn.get_next_available_stream_id()
                    conn.send_headers(stream, request("/size/10", "GET", port), end_stream=True)
                    conn.reset_stream(stream, h2.errors.ErrorCodes.CANCEL)
                    sent += 1
                sock.sendall(conn.data_to_send())
        except OSError:
            pass
        goaway = read_goaway(sock)
        check(goaway is None or goaway.last_stream_id < 2 * 5000,
              "GOAWAY after %d streams" % (goaway.last_stream_id // 2))
    elif kind == "idle":
        # One request answered, then nothing: the idle time-out ends the connection.
        c = Client(port)
        stream = c.get("/size/10")
        c.pump(lambda: stream in c.ended)
        goaway = read_goaway(c.sock)
        want = h2.errors.ErrorCodes.NO_ERROR
        check(goaway is None or goaway.last_stream_id == stream,
              "GOAWAY names stream %d" % goaway.last_stream_id)
    else:
        raise Failed("no case " + kind)
    check(goaway is not None, "no GOAWAY")
    check(goaway.error_code == want, "GOAWAY code %d" % goaway.error_code)
    print("GOAWAY %d after stream %d" % (goaway.error_code, goaway.last_stream_id))


def case_hold_bodies(port, count, size):
    """count POST streams each send size octets without ending; once the server has read them
    all, the streams it did not refuse are ended and must be answered with their length.
    Prints how many were refused and how many answered."""
    count, size = int(count), int(size)
    c = Client(port)
    streams = [c.get("/up", end=False, method="POST") for _ in range(count)]

    def room(stream):
        try:
            return min(c.conn.local_flow_control_window(stream), 16384)
        except h2.exceptions.StreamClosedError:
            return -1

    for stream in streams:
        left = size
        while left > 0 and stream not in c.resets:
            n = room(stream)
            if n < 0:
                break
            if n == 0:
                c.pump(lambda: room(stream) != 0 or stream in c.resets)
                continue
            c.conn.send_data(stream, b"u" * min(n, left))
            left -= min(n, left)
            c.flush()
    # Everything sent has been read once a PING sent after it is answered.
    c.conn.ping(b"syncsync")
    c.flush()
    c.pump(lambda: c.pings_acked)
    taken = [s for s in streams if s not in c.resets]
    for stream in taken:
        c.conn.end_stream(stream)
    c.flush()
    c.pump(lambda: all(s in c.ended or s in c.resets for s in taken))
    refused = [s for s in streams if c.resets.get(s) == h2.errors.ErrorCodes.REFUSED_STREAM]
    answered = [s for s in taken if c.bodies.get(s) == str(size).encode()]
    check(len(refused) + len(answered) == count,
          "%d refused and %d answered of %d" % (len(refused), len(answered), count))
    print("REFUSED %d ANSWERED %d" % (len(refused), len(answered)))


def case_flood_crowd(port, count):
    """count flooding clients that do not read while they flood, and one that reads and
    requests meanwhile: it is answered, and each flooder gets GOAWAY ENHANCE_YOUR_CALM after
    few answers. Prints the most answers a flooder got and the reader's slowest answer."""
    results = [None] * int(count)

    def flooder(at):
        try:
            results[at] = flood(port, PingFrame(0, b"12345678"))
        except Exception as e:  # reported below as a missing result
            results[at] = e

    threads = [threading.Thread(target=flooder, args=(at,)) for at in range(len(results))]
    for t in threads:
        t.start()
    c = Client(port)
    slowest = 0.0
    for _ in range(20):
        asked = time.time()
        stream = c.get("/size/100")
        c.pump(lambda: stream in c.ended, timeout=60)
        check(c.bodies[stream] == expected(100), "the reading client's body")
        slowest = max(slowest, time.time() - asked)
    for t in threads:
        t.join()
    for result in results:
        check(isinstance(result, tuple), "a flooder failed: %r" % (result,))
        answers, goaway, closed = result
        check(goaway is not None and goaway.error_code == h2.errors.ErrorCodes.ENHANCE_YOUR_CALM,
              "a flooder got %r" % (goaway and goaway.error_code))
        check(closed, "a flooder's connection stays open")
    print("ANSWERS %d" % max(r[0] for r in results))
    # For a reader of the log (not checked: the machine's load decides it).
    print("SLOWEST ANSWER %.2f s" % slowest)


MULTIPART = (b"--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n\r\n"
             + b"u" * 100000 + b"\r\n--b--\r\n")


def case_requests(port, *specs):
    """Requests one after another on one connection; prints their statuses on one line.

    Each spec is "METHOD PATH" and header lines "name: value", tab-separated; a "@upload" item
    sends a multipart body, "@announce" none (the server must answer on the head alone), "@leave"
    sends a part of it and resets the stream (no status).
    """
    c = Client(port)
    statuses = []
    for spec in specs:
        items = spec.split("\t")
        method, path = items[0].split(" ", 1)
        headers = request(path, method, port)
        body = None
        for item in items[1:]:
            if item.startswith("@"):
                body = item
                headers.append(("content-type", "multipart/form-data; boundary=b"))
            else:
                name, value = item.split(": ", 1)
                headers.append((name.lower(), value))
        stream = c.get_stream(headers, body is None)
        if body == "@upload":
            c.send_body(stream, MULTIPART)
        elif body == "@announce":
            # Only the head: the server answers before any of the body comes.
            pass
        elif body == "@leave":
            c.conn.send_data(stream, MULTIPART[:16000])
            c.conn.reset_stream(stream, h2.errors.ErrorCodes.CANCEL)
            c.flush()
            statuses.append("reset")
            continue
        c.pump(lambda: stream in c.ended or stream in c.resets)
        statuses.append(c.status.get(stream, b"-").decode())
    print(" ".join(statuses))


def fnv64(data):
    h = 14695981039346656037
    for b in data:
        h = ((h ^ b) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return "%016x" % h


def case_post_bodies(port, count, size, framing):
    """count POST streams to /digest at once, each sending a body of size octets as the windows
    allow, its length announced (framing "announce") or not ("stream"). Prints "WHOLE <n>" (the
    streams answered 200 with the body's length and hash) and "REFUSED <n>" (reset streams)."""
    count, size = int(count), int(size)
    body = expected(size)
    want = ("%d %s" % (size, fnv64(body))).encode()
    c = Client(port)
    sent = {}
    for _ in range(count):
        headers = request("/digest", "POST", port)
        if framing == "announce":
            headers.append(("content-length", str(size)))
        sent[c.get_stream(headers, False)] = 0
    streams = list(sent)
    deadline = time.time() + TIMEOUT
    while any(s not in c.ended and s not in c.resets for s in streams):
        check(time.time() < deadline, "timed out")
        for stream in list(sent):
            if stream in c.resets:
                del sent[stream]
                continue
            room = min(c.conn.local_flow_control_window(stream), 16384, size - sent[stream])
            if room > 0:
                end = sent[stream] + room == size
                c.conn.send_data(stream, body[sent[stream]:sent[stream] + room], end_stream=end)
                sent[stream] += room
                deadline = time.time() + TIMEOUT  # moving on
                if end:
                    del sent[stream]
        c.flush()
        c.sock.settimeout(0.05)
        try:
            data = c.sock.recv(65536)
        except socket.timeout:
            continue
        check(data, "the server closed the connection")
        deadline = time.time() + TIMEOUT
        for event in c.conn.receive_data(data):
            c.on_event(event)
        c.flush()
    whole = sum(1 for s in streams if c.status.get(s) == b"200" and c.bodies.get(s) == want)
    print("WHOLE %d REFUSED %d" % (whole, sum(1 for s in streams if s in c.resets)))


CASES = {
    "ping-first": case_ping_first,
    "headers-stream-0": case_headers_stream_0,
    "trailers": case_trailers,
    "reset-mid-body": case_reset_mid_body,
    "small-windows": case_small_windows,
    "limit": case_limit,
    "table-size-0": case_table_size_0,
    "requests": case_requests,
    "zero-window": case_zero_window,
    "goaway": case_goaway,
    "flood-crowd": case_flood_crowd,
    "hold-bodies": case_hold_bodies,
    "post-bodies": case_post_bodies,
}


def main():
    port, name = int(sys.argv[1]), sys.argv[2]
    try:
        CASES[name](port, *sys.argv[3:])
    except (Failed, h2.exceptions.ProtocolError, OSError) as e:
        print("FAIL %s: %s" % (name, e))
        return 1
    print("OK %s" % name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
