"""A small stand-in for the library's server in the browser tests of the built-in web files: on
one loopback port it serves those files as the library does (placeholders filled, the fall-back
scripts put in front of Ferrowire.js when enabled), echoes WebSocket text messages (the
protocol of python3-websockets) and speaks the Server-Sent Events fall-back (a standard event
stream; posts to /vxr/xhr/<GUID> come back as events of that stream).

  web_page_server.py RESOURCE_DIR [--sse] [--flash]

Prints "PORT n" once listening on 127.0.0.1, then one line per happening:
  GET TARGET | WS OPEN PATH | WS MESSAGE TEXT | WS CLOSED CODE |
  SSE OPEN GUID | XHR GUID TEXT | XHR UNKNOWN GUID | SSE CLOSED GUID
"""

import asyncio
import os
import re
import secrets
import sys

from websockets.frames import Opcode
from websockets.server import ServerConnection

SERVER = "Server: Ferrowire test stand-in\r\n"
streams = {}  # GUID -> writer of its event stream


def say(line):
    print(line, flush=True)


def local_address(writer):
    host, port = writer.get_extra_info("sockname")[:2]
    return ("[" + host + "]" if ":" in host else host), port


def built_in_file(directory, target, sse, flash):
    name = target.split("?", 1)[0].rsplit("/", 1)[-1]
    names = [name]
    if name == "Ferrowire.js":
        if flash:
            names.insert(0, "FerrowireFlash.js")
        if sse:
            names.insert(0, "FerrowireEventSource.js")
    text = ""
    for n in names:
        path = os.path.join(directory, n)
        if not os.path.isfile(path):
            return None
        with open(path, encoding="utf-8") as f:
            text += f.read() + "\r\n"
    return text


async def serve_file(writer, target, options):
    say("GET " + target)
    text = built_in_file(options["dir"], target, options["sse"], options["flash"])
    if text is None:
        writer.write(b"HTTP/1.1 404 Not Found\r\n\r\n")
        return
    host, port = local_address(writer)
    for placeholder, value in (("{%host%}", host), ("{%port%}", str(port)), ("{%ssl%}", "")):
        text = re.sub(re.escape(placeholder), value, text, flags=re.IGNORECASE)
    kind = "text/javascript; charset=utf-8" if target.endswith(".js") else "text/html"
    writer.write(("HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Type: " + kind + "\r\n"
                  + SERVER + "\r\n").encode() + text.encode("utf-8"))


async def websocket(head, reader, writer, target):
    conn = ServerConnection()
    conn.receive_data(head)
    request = conn.events_received()[0]
    response = conn.accept(request)
    conn.send_response(response)
    writer.write(b"".join(conn.data_to_send()))
    if response.status_code != 101:
        return
    say("WS OPEN " + target)
    while True:
        data = await reader.read(65536)
        if data:
            conn.receive_data(data)
        else:
            conn.receive_eof()
        for frame in conn.events_received():
            if frame.opcode == Opcode.TEXT:
                text = frame.data.decode("utf-8")
                say("WS MESSAGE " + text)
                conn.send_text(frame.data)
        for chunk in conn.data_to_send():
            if chunk:
                writer.write(chunk)
            elif writer.can_write_eof():
                try:
                    writer.write_eof()
                except OSError:
                    pass
        await writer.drain()
        if not data or conn.close_code is not None:
            say("WS CLOSED " + str(conn.close_code))
            return


def event(text):
    return "".join("data: " + line + "\r\n" for line in text.split("\n")) + "\r\n"


async def event_stream(reader, writer):
    guid = secrets.token_hex(16).upper()
    writer.write(("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                  "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\n"
                  "Expires: Fri, 01 Jan 1990 00:00:00 GMT\r\nPragma: no-cache\r\n"
                  "Connection: close\r\n\r\n"
                  "retry: 3000\r\n\r\n" + event(guid) + event(guid)
                  + "event: Ping\r\ndata: not a message\r\n\r\n").encode())
    await writer.drain()
    streams[guid] = writer
    say("SSE OPEN " + guid)
    while await reader.read(65536):
        pass
    del streams[guid]
    say("SSE CLOSED " + guid)


async def xhr_post(reader, writer, target, headers):
    guid = target.replace("/vxr/xhr/", "")
    body = await reader.readexactly(int(headers.get("content-length", "0")))
    text = body.decode("utf-8")
    stream = streams.get(guid)
    if stream is None:
        say("XHR UNKNOWN " + guid)
        return
    say("XHR " + guid + " " + text)
    stream.write(event(text).encode())
    writer.write(("HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Type: text/html\r\n"
                  + SERVER + "\r\n").encode())


async def client(reader, writer, options):
    try:
        head = await reader.readuntil(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        method, target = lines[0].split(" ")[:2]
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                name, value = line.split(":", 1)
                headers[name.strip().lower()] = value.strip()
        if headers.get("upgrade", "").lower() == "websocket":
            await websocket(head, reader, writer, target)
        elif method == "GET" and any(line.lower() == "accept: text/event-stream" for line in lines):
            await event_stream(reader, writer)
        elif method == "POST" and target.startswith("/vxr/xhr/"):
            await xhr_post(reader, writer, target, headers)
        elif method == "GET":
            await serve_file(writer, target, options)
        await writer.drain()
    except (asyncio.IncompleteReadError, OSError):
        pass
    finally:
        writer.close()


async def main():
    options = {"dir": sys.argv[1], "sse": "--sse" in sys.argv, "flash": "--flash" in sys.argv}
    server = await asyncio.start_server(lambda r, w: client(r, w, options), "127.0.0.1", 0)
    say("PORT " + str(server.sockets[0].getsockname()[1]))
    async with server:
        await server.serve_forever()


asyncio.run(main())
