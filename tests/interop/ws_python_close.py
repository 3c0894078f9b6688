"""python3-websockets clients that end their connections each way a WebSocket server must
answer with a close code.

  ws_python_close.py PORT PATH SIZE CASE...

Each CASE runs on a connection of its own to ws://127.0.0.1:PORT PATH, all at once:
  close      the client closes with 1000
  close4001  the client closes with 4001 and the reason "bye"
  big        sends a text of SIZE bytes (past what the server takes)
  utf8       sends a text frame whose bytes are not UTF-8
  stall      sends the first fragment of a text and nothing more
  protocol   sends a frame with the reserved opcode 3
Prints "CASE <code> <reason>" once the connection of CASE has ended: the code and the reason
of the server's close frame (1006 and "-" without one; "-" for an empty reason). Then "DONE".
"""

import asyncio
import sys

import websockets
from websockets.frames import OP_TEXT


async def run(uri, size, case):
    ws = await websockets.connect(uri, open_timeout=30, close_timeout=30, ping_interval=None,
                                  max_size=None, compression=None)
    try:
        if case == "close":
            await ws.close(1000)
        elif case == "close4001":
            await ws.close(4001, "bye")
        elif case == "big":
            await ws.send("x" * size)
        elif case == "utf8":
            await ws.write_frame(True, OP_TEXT, b"ok\xff")
        elif case == "stall":
            await ws.write_frame(False, OP_TEXT, b"part")
        elif case == "protocol":
            # Masked, empty, opcode 3: a frame the client's own writer would not make.
            ws.transport.write(bytes([0x83, 0x80, 1, 2, 3, 4]))
        await asyncio.wait_for(ws.wait_closed(), 60)
    except websockets.ConnectionClosed:
        await ws.wait_closed()
    return "%s %s %s" % (case, ws.close_code, ws.close_reason or "-")


async def main(port, path, size, cases):
    uri = "ws://127.0.0.1:%d%s" % (port, path)
    results = await asyncio.gather(*(run(uri, size, case) for case in cases),
                                   return_exceptions=True)
    for case, result in zip(cases, results):
        if isinstance(result, BaseException):
            result = "%s FAIL %s %s" % (case, type(result).__name__, result)
        print(result, flush=True)
    print("DONE", flush=True)


asyncio.run(main(int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4:]))
