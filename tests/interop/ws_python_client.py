"""A python3-websockets client, the peer of the WebSocket server's interop tests.

  ws_python_client.py PORT one PATH [--protocols a,b] [--origin O] [--basic USER:PASS]
                                   [--bearer TOKEN] [--cookie NAME=VALUE] [--deflate]
      connects to ws://127.0.0.1:PORT/PATH, prints "OPEN <subprotocol or -> <extension names
      or ->", sends "hello" and prints "ECHO <reply>", then closes and prints "CLOSED <code>".
      A refused handshake prints "REFUSED <reason>". With --tls CAFILE it connects with wss,
      trusting CAFILE and checking the name --host (default localhost) against the server's
      certificate.
  ws_python_client.py PORT many N [CAFILE]
      opens N connections at once and prints "CONNECTED N"; each sends "m<i>" and expects
      "echo:m<i>" back: "ECHOED N"; then all close: "CLOSED N". Any failure prints "FAIL ...".
      With CAFILE the connections are wss, trusting CAFILE, for the name localhost.
"""

import argparse
import asyncio
import base64
import ssl
import sys

import websockets


def options(args):
    kwargs = dict(open_timeout=60, close_timeout=20, ping_interval=None, max_size=None,
                  compression="deflate" if args.deflate else None)
    if args.protocols:
        kwargs["subprotocols"] = args.protocols.split(",")
    if args.origin:
        kwargs["origin"] = args.origin
    if args.basic:
        token = base64.b64encode(args.basic.encode()).decode()
        kwargs["extra_headers"] = {"Authorization": "Basic " + token}
    if args.bearer:
        kwargs["extra_headers"] = {"Authorization": "Bearer " + args.bearer}
    if args.cookie:
        kwargs["extra_headers"] = {"Cookie": args.cookie}
    if args.tls:
        kwargs["ssl"] = ssl.create_default_context(cafile=args.tls)
        kwargs["server_hostname"] = args.host
    return kwargs


async def one(port, args):
    uri = f"{'wss' if args.tls else 'ws'}://127.0.0.1:{port}{args.path}"
    try:
        ws = await websockets.connect(uri, **options(args))
    except Exception as e:  # noqa: BLE001 - any refusal is reported
        print(f"REFUSED {type(e).__name__} {e}", flush=True)
        return
    names = ",".join(e.name for e in ws.extensions) or "-"
    print(f"OPEN {ws.subprotocol or '-'} {names}", flush=True)
    await ws.send("hello")
    print(f"ECHO {await ws.recv()}", flush=True)
    await ws.close()
    print(f"CLOSED {ws.close_code}", flush=True)


async def many(port, n, cafile):
    kwargs = dict(open_timeout=120, close_timeout=60, ping_interval=None, compression=None)
    if cafile:
        kwargs["ssl"] = ssl.create_default_context(cafile=cafile)
        kwargs["server_hostname"] = "localhost"
    uri = f"{'wss' if cafile else 'ws'}://127.0.0.1:{port}/many"
    conns = await asyncio.gather(*(websockets.connect(uri, **kwargs) for _ in range(n)))
    print(f"CONNECTED {len(conns)}", flush=True)

    async def exchange(i, ws):
        await ws.send(f"m{i}")
        reply = await asyncio.wait_for(ws.recv(), 120)
        if reply != f"echo:m{i}":
            raise RuntimeError(f"connection {i} got {reply!r}")

    await asyncio.gather(*(exchange(i, ws) for i, ws in enumerate(conns)))
    print(f"ECHOED {n}", flush=True)
    await asyncio.gather(*(ws.close() for ws in conns))
    closed = sum(1 for ws in conns if ws.close_code == 1000)
    print(f"CLOSED {closed}", flush=True)


def main():
    port = int(sys.argv[1])
    mode = sys.argv[2]
    try:
        if mode == "many":
            cafile = sys.argv[4] if len(sys.argv) > 4 else None
            asyncio.run(many(port, int(sys.argv[3]), cafile))
        else:
            parser = argparse.ArgumentParser()
            parser.add_argument("path")
            parser.add_argument("--protocols")
            parser.add_argument("--origin")
            parser.add_argument("--basic")
            parser.add_argument("--bearer")
            parser.add_argument("--cookie")
            parser.add_argument("--deflate", action="store_true")
            parser.add_argument("--tls")
            parser.add_argument("--host", default="localhost")
            asyncio.run(one(port, parser.parse_args(sys.argv[3:])))
    except Exception as e:  # noqa: BLE001
        print(f"FAIL {type(e).__name__} {e}", flush=True)


main()
