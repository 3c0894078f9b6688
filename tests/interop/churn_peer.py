#!/usr/bin/python3
"""Connections that come and go, on raw sockets, against a WebSocket relay on 127.0.0.1 (every
text a client sends goes to every other client), while two clients relay texts between them.

  churn_peer.py PORT relay CHURNERS TEXTS [INTERVAL]
      Two clients join on "/room" (the second counts as joined once a text of the first has
      reached it). Then CHURNERS processes open and close connections without pause, each in
      turn: dropped right after the upgrade, closed with a close frame (1000), and one that
      sends a text and drops at once. Meanwhile the first client sends TEXTS texts, one every
      INTERVAL seconds (0.25), and the second waits for each up to 60 s. Prints
      "RELAYED <n>" (the texts that arrived, each once and in order), "CHURNED <n> <rate>/s"
      (the connections the churners opened while the texts went), "LATENCY <median ms>
      <highest ms>" and "WITHIN1S <n>" (the texts that arrived within a second).
"""

import multiprocessing
import os
import select
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile_peer import Reader, connect, frame, read_head, request, upgrade  # noqa: E402

WAIT = 60.0


def churner(port, number, stop, count):
    endings = ["drop", "close", "text"]
    turn = number
    while not stop.value:
        ending = endings[turn % len(endings)]
        turn += 1
        try:
            sock = connect(port)
            sock.sendall(request("/churn"))
            status, _ = read_head(sock)
            if status == 101:
                if ending == "close":
                    sock.sendall(frame(0x8, b"\x03\xe8"))
                    sock.settimeout(5)
                    while sock.recv(4096):
                        pass
                elif ending == "text":
                    sock.sendall(frame(0x1, b"churn"))
            sock.close()
            with count.get_lock():
                count.value += 1
        except OSError:
            pass


def texts_of(reader, sock, timeout):
    """The texts that arrive within timeout (at least one, unless none comes)."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if select.select([sock], [], [], max(0.0, deadline - time.time()))[0]:
            reader.feed()
            texts = [p for op, p in reader.frames() if op == 0x1]
            if texts:
                return texts
            if reader.ended:
                return []
    return []


def relay(port, churners, texts, interval=0.25):
    interval = float(interval)
    sender = upgrade(port, "/room")
    receiver = upgrade(port, "/room")
    reader = Reader(receiver)
    joined = False
    deadline = time.time() + WAIT
    while not joined and time.time() < deadline:
        sender.sendall(frame(0x1, b"join"))
        joined = b"join" in texts_of(reader, receiver, 1)
    stop = multiprocessing.Value("i", 0)
    count = multiprocessing.Value("i", 0)
    processes = [multiprocessing.Process(target=churner, args=(port, n, stop, count))
                 for n in range(churners)]
    for process in processes:
        process.start()
    began = time.time()
    relayed = 0
    latencies = []
    pending = []  # texts that came but were not yet looked for
    for n in range(texts):
        started = time.time()
        text = b"relay %d" % n
        sender.sendall(frame(0x1, text))
        seen = None
        until = started + WAIT
        while seen is None and time.time() < until:
            pending += texts_of(reader, receiver, until - time.time())
            while pending and seen is None:
                got = pending.pop(0)
                if got == text:
                    seen = time.time() - started
                # "join" repeats and churners' texts pass by; an older relay text means
                # something came twice or out of order, which counts as a miss
                elif got.startswith(b"relay "):
                    pending.clear()
                    until = 0
            if reader.ended:
                break
        if seen is None:
            break
        relayed += 1
        latencies.append(seen)
        time.sleep(max(0.0, started + interval - time.time()))
    churned, took = count.value, time.time() - began
    stop.value = 1
    for process in processes:
        process.join()
    print("RELAYED %d" % relayed, flush=True)
    print("CHURNED %d %.0f/s" % (churned, churned / took), flush=True)
    ordered = sorted(latencies) or [0.0]
    print("LATENCY %.1f %.1f" % (ordered[len(ordered) // 2] * 1000, ordered[-1] * 1000),
          flush=True)
    print("WITHIN1S %d" % sum(1 for latency in latencies if latency <= 1.0), flush=True)
    sender.close()
    receiver.close()


def main():
    port, mode = int(sys.argv[1]), sys.argv[2]
    args = [int(a) if a.isdigit() else a for a in sys.argv[3:]]
    {"relay": relay}[mode](port, *args)
    print("DONE", flush=True)


if __name__ == "__main__":
    main()
