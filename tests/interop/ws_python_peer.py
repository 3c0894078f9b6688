"""A WebSocket echo server of python3-websockets on loopback, the peer of the frame codec's
interop tests.

  ws_python_peer.py MODE     MODE: plain | deflate | deflate-nocontext

Prints "PORT n" once listening on 127.0.0.1, then "CLOSED code reason" when a connection ends.
Every message is echoed with its own type; texts beginning with "CMD " are commands instead:
  CMD close CODE       close with CODE and the reason "bye"
  CMD ping DATA        send a ping carrying DATA, then the text "PONGED DATA" once it is answered
  CMD frag N TEXT      send TEXT as one text message in N fragments
  CMD fragbin N SIZE   send SIZE bytes (i % 251) as one binary message in N fragments
"""

import asyncio
import sys

import websockets
from websockets.extensions.permessage_deflate import ServerPerMessageDeflateFactory


def parts(data, n):
    step = max(1, -(-len(data) // n))
    return [data[i:i + step] for i in range(0, len(data), step)] or [data]


async def handler(ws, path=None):
    try:
        async for message in ws:
            if isinstance(message, str) and message.startswith("CMD "):
                words = message.split(" ", 3)
                if words[1] == "close":
                    await ws.close(int(words[2]), "bye")
                    break
                if words[1] == "ping":
                    data = words[2] if len(words) > 2 else ""
                    waiter = await ws.ping(data)
                    await waiter
                    await ws.send("PONGED " + data)
                elif words[1] == "frag":
                    await ws.send(parts(words[3], int(words[2])))
                elif words[1] == "fragbin":
                    data = bytes(i % 251 for i in range(int(words[3])))
                    await ws.send(parts(data, int(words[2])))
                continue
            await ws.send(message)
    except websockets.ConnectionClosed:
        pass
    finally:
        print(f"CLOSED {ws.close_code} {ws.close_reason}", flush=True)


async def main():
    mode = sys.argv[1]
    extensions = []
    if mode != "plain":
        nocontext = mode == "deflate-nocontext"
        extensions = [ServerPerMessageDeflateFactory(
            server_no_context_takeover=nocontext, client_no_context_takeover=nocontext)]
    async with websockets.serve(handler, "127.0.0.1", 0, compression=None, extensions=extensions,
                                max_size=None, ping_interval=None) as server:
        port = server.sockets[0].getsockname()[1]
        print(f"PORT {port}", flush=True)
        await asyncio.Future()


asyncio.run(main())
