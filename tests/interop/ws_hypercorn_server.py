"""An ASGI WebSocket echo application served by python3-hypercorn over TLS, the peer of the
WebSocket client's HTTP/2 tests (the extended CONNECT of RFC 8441 after ALPN h2).

  ws_hypercorn_server.py CHAIN KEY [--http1]

Listens on 127.0.0.1 at a port the system chooses and prints "PORT n". ALPN offers h2 and
http/1.1 (--http1: http/1.1 only). For each WebSocket it prints "CONNECT path http-version
subprotocols" and "CLOSED code" at its end. Every message is echoed with its own type; a text
"CMD close CODE" closes with CODE; a text "CMD send SIZE" is answered with a binary message of
SIZE octets; the path "/forbidden" is refused (403 before the accept).
"""

import argparse
import asyncio
import socket
import sys

from hypercorn.asyncio import serve
from hypercorn.config import Config


async def app(scope, receive, send):
    if scope["type"] == "lifespan":
        while True:
            message = await receive()
            if message["type"] == "lifespan.startup":
                await send({"type": "lifespan.startup.complete"})
            elif message["type"] == "lifespan.shutdown":
                await send({"type": "lifespan.shutdown.complete"})
                return
    if scope["type"] != "websocket":
        return
    protocols = ",".join(scope.get("subprotocols") or []) or "-"
    print(f"CONNECT {scope['path']} {scope['http_version']} {protocols}", flush=True)
    await receive()  # websocket.connect
    if scope["path"] == "/forbidden":
        await send({"type": "websocket.close", "code": 1008})
        return
    chosen = (scope.get("subprotocols") or [None])[0]
    payload = b""
    await send({"type": "websocket.accept", "subprotocol": chosen})
    while True:
        message = await receive()
        if message["type"] == "websocket.disconnect":
            print(f"CLOSED {message.get('code')}", flush=True)
            return
        text = message.get("text")
        if text is not None and text.startswith("CMD close "):
            await send({"type": "websocket.close", "code": int(text.split(" ")[2])})
            print(f"CLOSED {text.split(' ')[2]}", flush=True)
            return
        if text is not None and text.startswith("CMD send "):
            size = int(text.split(" ")[2])
            if len(payload) != size:
                payload = bytes(i % 251 for i in range(size))
            await send({"type": "websocket.send", "bytes": payload})
            continue
        if text is not None:
            await send({"type": "websocket.send", "text": text})
        else:
            await send({"type": "websocket.send", "bytes": message.get("bytes")})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("chain")
    parser.add_argument("key")
    parser.add_argument("--http1", action="store_true")
    args = parser.parse_args()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    config = Config()
    config.bind = [f"fd://{listener.fileno()}"]
    config.certfile = args.chain
    config.keyfile = args.key
    config.alpn_protocols = ["http/1.1"] if args.http1 else ["h2", "http/1.1"]
    config.websocket_max_message_size = 64 * 1024 * 1024
    config.accesslog = None
    config.errorlog = "-"
    print(f"PORT {listener.getsockname()[1]}", flush=True)
    asyncio.run(serve(app, config))


if __name__ == "__main__":
    sys.exit(main())
