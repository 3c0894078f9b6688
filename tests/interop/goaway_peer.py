"""Clients that stay until the server goes away: python3-websockets connections and one
python3-h2 connection, each telling how the server ended it.

  goaway_peer.py PORT COUNT H2

Opens COUNT WebSocket connections to ws://127.0.0.1:PORT/ and, with H2 "1", one HTTP/2
connection (prior knowledge) whose GET / is answered; then prints "READY" and waits. As each
connection ends it prints "WS <code> <reason>" (the server's close frame: 1006 and "-" without
one; "-" for an empty reason) or "H2 GOAWAY <error code> <last stream>" ("H2 CLOSED" when the
connection ended without a GOAWAY). Then "DONE".
"""

import asyncio
import sys

import h2.config
import h2.connection
import h2.events
import websockets


async def ws_client(uri, opened):
    ws = await websockets.connect(uri, open_timeout=30, close_timeout=30, ping_interval=None,
                                  compression=None)
    opened.release()
    try:
        await asyncio.wait_for(ws.wait_closed(), 60)
    except websockets.ConnectionClosed:
        await ws.wait_closed()
    return "WS %s %s" % (ws.close_code, ws.close_reason or "-")


async def h2_client(port, opened):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    connection = h2.connection.H2Connection(
        h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    connection.initiate_connection()
    connection.send_headers(1, [(":method", "GET"), (":scheme", "http"), (":path", "/"),
                                (":authority", "127.0.0.1:%d" % port)], end_stream=True)
    writer.write(connection.data_to_send())
    result = "H2 CLOSED"
    answered = False
    while True:
        data = await asyncio.wait_for(reader.read(65536), 60)
        if not data:
            break
        for event in connection.receive_data(data):
            if isinstance(event, (h2.events.StreamEnded, h2.events.StreamReset)) and not answered:
                answered = True
                opened.release()
            elif isinstance(event, h2.events.ConnectionTerminated):
                result = "H2 GOAWAY %d %d" % (int(event.error_code), event.last_stream_id or 0)
        writer.write(connection.data_to_send())
        if result != "H2 CLOSED":
            break
    writer.close()
    return result


async def main(port, count, http2):
    opened = asyncio.Semaphore(0)
    uri = "ws://127.0.0.1:%d/" % port
    tasks = [asyncio.create_task(ws_client(uri, opened)) for _ in range(count)]
    if http2:
        tasks.append(asyncio.create_task(h2_client(port, opened)))
    for _ in tasks:
        await asyncio.wait_for(opened.acquire(), 60)
    print("READY", flush=True)
    for result in await asyncio.gather(*tasks, return_exceptions=True):
        if isinstance(result, BaseException):
            result = "FAIL %s %s" % (type(result).__name__, result)
        print(result, flush=True)
    print("DONE", flush=True)


asyncio.run(main(int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "1"))
