#!/usr/bin/python3
"""Relays under hostile broadcast load, side by side, on 127.0.0.1: the relay on
TvxrWebSocketServer on the completion-port engine ("engine") and on the thread per connection
("thread-path"), node-ws relaying a string as signalhub's reference does ("node-ws",
bench/signalhub_reference_relay.js) and node-ws relaying the Buffer it received
("node-ws-buffer", bench/broadcast_reference_relay.js). Every relay sends each text to every
other client. Each measurement starts a fresh relay process; the relays take turns
within each run, and the last lines give each figure's low, median and high over the runs.

  (a) cast: STALLED clients that never read (4 KiB receive buffers) and one reader join; one
      more client sends one text of CAST_SIZE bytes. Figures: the relay's peak resident memory
      while the text goes out (the kernel's high-water mark, reset before the text, and samples
      every 2 ms), the same less its memory before the text, and whether the reader got the
      text whole.
  (b) burst: BURST_CLIENTS clients that all read each send one text of BURST_SIZE bytes at
      once. Figures: the clients the relay kept (did not drop), whether every client got every
      other client's text, and the relay's peak resident memory.

Needs the release build (cmake --preset release && cmake --build --preset release --target
bench_engine_relay) and node-ws (NODE_PATH=/usr/share/nodejs).

  bench/broadcast_memory.py [RUNS]       (3 by default)

Settings from the environment: RELAYS ("engine thread-path node-ws node-ws-buffer"),
BASE_PORT (5656), STALLED (100), CAST_SIZE (15728640), BURST_CLIENTS (30), BURST_SIZE (1048576),
BUILD (the build folder with bin/bench_engine_relay, build-release).
"""

import os
import select
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile_load import upgrade  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "interop"))
from hostile_peer import PeakMemory, resident_kib  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RELAYS = os.environ.get("RELAYS", "engine thread-path node-ws node-ws-buffer").split()
BASE_PORT = int(os.environ.get("BASE_PORT", "5656"))
STALLED = int(os.environ.get("STALLED", "100"))
CAST_SIZE = int(os.environ.get("CAST_SIZE", str(15 << 20)))
BURST_CLIENTS = int(os.environ.get("BURST_CLIENTS", "30"))
BURST_SIZE = int(os.environ.get("BURST_SIZE", str(1 << 20)))
BUILD = os.path.join(ROOT, os.environ.get("BUILD", "build-release"))
TIMEOUT = 60.0


def command(relay, port):
    engine = os.path.join(BUILD, "bin/bench_engine_relay")
    return {
        "engine": [engine, str(port), "iocp"],
        "thread-path": [engine, str(port), "default"],
        "node-ws": ["node", os.path.join(ROOT, "bench/signalhub_reference_relay.js"), str(port)],
        "node-ws-buffer": ["node", os.path.join(ROOT, "bench/broadcast_reference_relay.js"),
                           str(port)],
    }[relay]


class Relay:
    """A fresh relay process on port, ended by stop()."""

    def __init__(self, relay, port):
        env = dict(os.environ, NODE_PATH="/usr/share/nodejs")
        self.process = subprocess.Popen(command(relay, port), stdin=subprocess.PIPE,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        env=env)
        self.pid = self.process.pid
        deadline = time.time() + 30
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", port), 1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("%s did not listen on %d" % (relay, port))

    def stop(self):
        try:
            self.process.stdin.close()
        except OSError:
            pass
        try:
            self.process.wait(5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def frame(payload):
    """A masked text frame (the mask is zero, so the payload goes as it is)."""
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", 0x81, 0x80 | n)
    elif n < 65536:
        head = struct.pack("!BBH", 0x81, 0x80 | 126, n)
    else:
        head = struct.pack("!BBQ", 0x81, 0x80 | 127, n)
    return head + b"\0\0\0\0" + payload


class Texts:
    """Reads server frames from a socket and keeps the payloads of text frames."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = bytearray()
        self.texts = []
        self.ended = False

    def feed(self):
        try:
            chunk = self.sock.recv(1 << 20)
        except (ConnectionResetError, BrokenPipeError):
            chunk = b""
        if not chunk:
            self.ended = True
            return
        self.buffer += chunk
        while len(self.buffer) >= 2:
            n = self.buffer[1] & 0x7F
            at = 2
            if n == 126:
                if len(self.buffer) < 4:
                    return
                n = struct.unpack("!H", self.buffer[2:4])[0]
                at = 4
            elif n == 127:
                if len(self.buffer) < 10:
                    return
                n = struct.unpack("!Q", self.buffer[2:10])[0]
                at = 10
            if len(self.buffer) < at + n:
                return
            if self.buffer[0] & 0x0F == 0x1:
                self.texts.append(bytes(self.buffer[at:at + n]))
            elif self.buffer[0] & 0x0F == 0x8:
                self.ended = True
            del self.buffer[:at + n]


def read_until(readers, done, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline and not done():
        live = [r for r in readers if not r.ended]
        if not live:
            break
        ready = select.select([r.sock for r in live], [], [], 0.5)[0]
        for r in live:
            if r.sock in ready:
                r.feed()


def cast(relay, port):
    server = Relay(relay, port)
    try:
        stalled = [upgrade(port, "/room", rcvbuf=4096) for _ in range(STALLED)]
        reader = Texts(upgrade(port, "/room"))
        sender = upgrade(port, "/room")
        time.sleep(1.0)  # every join is known to the relay before the text
        pattern = b"0123456789abcdefghijklmnopqrstuvwxyz"
        text = (pattern * (CAST_SIZE // len(pattern) + 1))[:CAST_SIZE]
        data = frame(text)
        before = resident_kib(server.pid)
        peak = PeakMemory(server.pid)
        started = time.time()
        sender.sendall(data)
        read_until([reader], lambda: reader.texts, TIMEOUT)
        seconds = time.time() - started
        time.sleep(1.0)  # the relay has queued it for every stalled client by now
        top = peak.stop()
        whole = reader.texts == [text]
        for sock in stalled + [reader.sock, sender]:
            sock.close()
        return {"peak MiB": top / 1024, "growth MiB": (top - before) / 1024,
                "reader s": seconds, "reader whole": 1 if whole else 0}
    finally:
        server.stop()


def burst(relay, port):
    server = Relay(relay, port)
    try:
        socks = [upgrade(port, "/room") for _ in range(BURST_CLIENTS)]
        time.sleep(1.0)
        readers = [Texts(s) for s in socks]
        peak = PeakMemory(server.pid)
        started = time.time()
        senders = []
        for i, sock in enumerate(socks):
            text = (b"%06d:" % i) + b"b" * (BURST_SIZE - 7)
            sender = threading.Thread(target=sock.sendall, args=(frame(text),))
            sender.start()
            senders.append(sender)
        others = BURST_CLIENTS - 1
        read_until(readers, lambda: all(len(r.texts) >= others or r.ended for r in readers),
                   TIMEOUT)
        seconds = time.time() - started
        for sender in senders:
            sender.join()
        top = peak.stop()
        kept = sum(1 for r in readers if not r.ended)
        complete = sum(1 for r in readers if len(r.texts) == others)
        for sock in socks:
            sock.close()
        return {"kept": kept, "got all": complete, "s": seconds, "peak MiB": top / 1024}
    finally:
        server.stop()


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    results = {}  # (test, relay, figure) -> values
    load = []
    for run in range(1, runs + 1):
        for test, measure in (("cast", cast), ("burst", burst)):
            for i, relay in enumerate(RELAYS):
                load.append(os.getloadavg()[0])
                figures = measure(relay, BASE_PORT + i)
                print("run %d %s %s %s" % (run, test, relay, "  ".join(
                    "%s %.1f" % item for item in figures.items())), flush=True)
                for name, value in figures.items():
                    results.setdefault((test, relay, name), []).append(value)
                time.sleep(1.0)
    print("== %d runs, load average %.1f to %.1f (1 min); low / median / high" %
          (runs, min(load), max(load)))
    for node in ("node-ws", "node-ws-buffer"):
        if node not in RELAYS:
            continue
        for relay in RELAYS:
            if relay.startswith("node-ws"):
                continue
            ratios = [ours / theirs for ours, theirs in zip(results[("cast", relay, "peak MiB")],
                                                            results[("cast", node, "peak MiB")])]
            results[("cast", relay, "peak / %s peak" % node)] = ratios
    for (test, relay, name), values in results.items():
        print("%-6s %-12s %-22s %8.2f %8.2f %8.2f" % (test, relay, name, min(values),
                                                      statistics.median(values), max(values)))


if __name__ == "__main__":
    main()
