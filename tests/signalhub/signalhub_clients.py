#!/usr/bin/python3
"""WebSocket clients of the signalling server, driven by a list of steps.

  signalhub_clients.py PORT STEP...

Steps (NAME names a client, TEXT may contain anything but is taken whole after the second
colon):
  open:NAME:PATH    connects ws://127.0.0.1:PORT PATH (retrying while the server is not yet
                    listening) and prints "NAME open"
  send:NAME:TEXT    sends a text message
  recv:NAME         waits for the next text message and prints "NAME TEXT"
  close:NAME        closes with code 1000 and prints "NAME closed CODE" (the server's answer)

Ends with "DONE"; a failing step prints "ERROR <step>: <reason>" and exits with 1.
"""

import asyncio
import sys

import websockets


async def connect(uri):
    loop = asyncio.get_running_loop()
    deadline = loop.time() + 20
    while True:
        try:
            return await websockets.connect(uri, open_timeout=20, ping_interval=None,
                                            max_size=None, compression=None)
        except OSError:
            if loop.time() > deadline:
                raise
            await asyncio.sleep(0.1)


async def run(port, steps):
    clients = {}
    for step in steps:
        kind, _, rest = step.partition(":")
        name, _, arg = rest.partition(":")
        try:
            if kind == "open":
                clients[name] = await connect("ws://127.0.0.1:%d%s" % (port, arg))
                print("%s open" % name, flush=True)
            elif kind == "send":
                await clients[name].send(arg)
            elif kind == "recv":
                text = await asyncio.wait_for(clients[name].recv(), 20)
                print("%s %s" % (name, text), flush=True)
            elif kind == "close":
                await clients[name].close(1000)
                print("%s closed %s" % (name, clients[name].close_code), flush=True)
            else:
                raise ValueError("unknown step")
        except Exception as e:  # noqa: BLE001 - reported to the test
            print("ERROR %s: %r" % (step, e), flush=True)
            sys.exit(1)
    print("DONE", flush=True)


asyncio.run(run(int(sys.argv[1]), sys.argv[2:]))
