#!/usr/bin/python3
"""A large "/caller" backlog replayed to many newcomers, for bench/signalhub_relay.sh: a client on
"/caller" stores TEXTS texts of 1,000,000 bytes (64 by default: the program's bound of 64 MiB),
then JOINERS clients join on "/callee" that read nothing (4 KiB receive buffers), with READERS
clients that read everything joining among them. Prints "BEFORE <KiB>" (the relay's resident
memory with the backlog stored), "PEAK <KiB>" (its peak while the newcomers join and are
served), "WHOLE <n>" (readers that got the whole backlog in order) and "DROPPED <n>" (the
non-readers the relay dropped within 60 s), then "REST <KiB>" once every newcomer is gone.

  signalhub_backlog.py PORT PID JOINERS [READERS] [TEXTS]
"""

import os
import select
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "interop"))
from hostile_peer import PeakMemory, Reader, frame, resident_kib, upgrade  # noqa: E402

SIZE = 1000000


def dropped_by_server(sock):
    """Whether the server has ended the connection (the socket's TCP state), read or not."""
    state = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0]
    return state in (7, 8)  # closed (reset), or the server's end seen


def read_backlog(sock, texts, results):
    reader = Reader(sock)
    got = []
    deadline = time.time() + 120
    while len(got) < texts and time.time() < deadline and not reader.ended:
        if select.select([sock], [], [], 1)[0]:
            reader.feed()
            got += [p for op, p in reader.frames() if op == 0x1]
    whole = len(got) >= texts and all(
        len(t) == SIZE and t[0] == 97 + i % 26 for i, t in enumerate(got[:texts]))
    results.append(whole)


def main():
    port, pid, joiners = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    readers = int(sys.argv[4]) if len(sys.argv) > 4 else 1
    texts = int(sys.argv[5]) if len(sys.argv) > 5 else 64
    caller = upgrade(port, "/caller")
    witness = upgrade(port, "/witness")
    for i in range(texts):
        caller.sendall(frame(0x1, bytes([97 + i % 26]) * SIZE))
    # Stored once the last text has been relayed.
    reader = Reader(witness)
    seen = 0
    while seen < texts and not reader.ended:
        reader.feed()
        seen += sum(1 for op, _ in reader.frames() if op == 0x1)
    witness.close()
    print("BEFORE %d" % resident_kib(pid), flush=True)
    peak = PeakMemory(pid)
    stuck = []
    results = []
    threads = []
    every = max(1, joiners // max(1, readers))
    for n in range(joiners):
        stuck.append(upgrade(port, "/callee", rcvbuf=4096))
        if len(threads) < readers and n % every == 0:
            thread = threading.Thread(target=read_backlog,
                                      args=(upgrade(port, "/callee"), texts, results))
            thread.start()
            threads.append(thread)
    for thread in threads:
        thread.join()
    # Looked at without reading, which would make them readers.
    deadline = time.time() + 60
    while time.time() < deadline and sum(map(dropped_by_server, stuck)) < len(stuck):
        time.sleep(0.2)
    dropped = sum(map(dropped_by_server, stuck))
    print("PEAK %d" % peak.stop(), flush=True)
    print("WHOLE %d" % sum(results), flush=True)
    print("DROPPED %d" % dropped, flush=True)
    for sock in stuck:
        sock.close()
    caller.close()
    time.sleep(2)
    print("REST %d" % resident_kib(pid), flush=True)


if __name__ == "__main__":
    main()
