"""A python3-websockets server on loopback, the peer of the WebSocket client's interop tests.

  ws_python_server.py echo HOST PORT [--protocols a,b] [--deflate]
  ws_python_server.py redirect HOST PORT LOCATION
  ws_python_server.py silent HOST PORT
  ws_python_server.py jwt HOST PORT --jwt-alg ALG --jwt-key FILE
  Any mode: --cert CHAIN --key KEY serves TLS (wss) and prints "SNI name" ("SNI -" without
  one) for each handshake.

PORT 0 lets the system choose. Prints "PORT n" once listening.
  echo      every message is echoed with its own type; a text "CMD close CODE" closes with CODE
            and the reason "bye", "CMD badutf8" sends a text frame whose bytes are not UTF-8 and
            "CMD badframe" a frame with the reserved opcode 3. Prints "CONNECT path
            subprotocol authorization" for each connection ("-" for what is missing) and "CLOSED
            code" when it ends.
  redirect  answers an opening request for "/start" with 301 and the Location (printing
            "REDIRECTED path authorization") and serves every other path as echo does.
  jwt       serves as echo does, but answers an opening request 401 unless its bearer token
            passes PyJWT with the algorithm and the key (a PEM file, or the secret for HS);
            prints "TOKEN ok" or "TOKEN refused <reason>" for each request.
  silent    completes the opening handshake by hand and then reads frames without ever
            answering a ping; prints "PING" for each ping received.
"""

import argparse
import asyncio
import base64
import hashlib
import http
import ssl
import sys

import websockets
from websockets.frames import OP_TEXT

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def show(value):
    return value if value else "-"


async def echo(ws, path=None):
    path = path if path is not None else ws.path
    print(f"CONNECT {path} {show(ws.subprotocol)} "
          f"{show(ws.request_headers.get('Authorization'))}", flush=True)
    try:
        async for message in ws:
            if isinstance(message, str) and message.startswith("CMD close "):
                await ws.close(int(message.split(" ")[2]), "bye")
                break
            if message == "CMD badutf8":
                await ws.write_frame(True, OP_TEXT, b"ok\xff")
                continue
            if message == "CMD badframe":
                ws.transport.write(bytes([0x83, 0x00]))
                continue
            await ws.send(message)
    except websockets.ConnectionClosed:
        pass
    finally:
        print(f"CLOSED {ws.close_code}", flush=True)


def tls_context(args):
    if not args.cert:
        return None
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)

    def sni(sock, name, ctx):
        print(f"SNI {show(name)}", flush=True)

    context.sni_callback = sni
    return context


async def serve_websockets(args, **options):
    async with websockets.serve(echo, args.host, args.port, ping_interval=None, max_size=None,
                                ssl=tls_context(args), **options) as server:
        print(f"PORT {server.sockets[0].getsockname()[1]}", flush=True)
        await asyncio.Future()


async def read_exactly(reader, n):
    return await reader.readexactly(n)


async def silent_connection(reader, writer):
    request = await reader.readuntil(b"\r\n\r\n")
    key = ""
    for line in request.decode("latin-1").split("\r\n"):
        name, _, value = line.partition(":")
        if name.strip().lower() == "sec-websocket-key":
            key = value.strip()
    accept = base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()
    writer.write(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n").encode())
    await writer.drain()
    try:
        while True:
            head = await read_exactly(reader, 2)
            opcode = head[0] & 0x0F
            length = head[1] & 0x7F
            if length == 126:
                length = int.from_bytes(await read_exactly(reader, 2), "big")
            elif length == 127:
                length = int.from_bytes(await read_exactly(reader, 8), "big")
            if head[1] & 0x80:
                await read_exactly(reader, 4)
            await read_exactly(reader, length)
            if opcode == 9:
                print("PING", flush=True)
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    writer.close()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode")
    parser.add_argument("host")
    parser.add_argument("port", type=int)
    parser.add_argument("location", nargs="?")
    parser.add_argument("--protocols", default="")
    parser.add_argument("--deflate", action="store_true")
    parser.add_argument("--jwt-alg")
    parser.add_argument("--jwt-key")
    parser.add_argument("--cert", default="")
    parser.add_argument("--key", default="")
    args = parser.parse_args()

    if args.mode == "echo":
        protocols = [p for p in args.protocols.split(",") if p]
        await serve_websockets(args, subprotocols=protocols or None,
                               compression="deflate" if args.deflate else None)
    elif args.mode == "redirect":
        def redirect(path, headers):
            if path != "/start":
                return None
            print(f"REDIRECTED {path} {show(headers.get('Authorization'))}", flush=True)
            return http.HTTPStatus.MOVED_PERMANENTLY, [("Location", args.location)], b""
        await serve_websockets(args, process_request=redirect, compression=None)
    elif args.mode == "jwt":
        import jwt
        with open(args.jwt_key, encoding="ascii") as f:
            key = f.read()

        def check(path, headers):
            scheme, _, token = headers.get("Authorization", "").partition(" ")
            try:
                if scheme != "Bearer":
                    raise jwt.InvalidTokenError("no bearer token")
                jwt.decode(token, key, algorithms=[args.jwt_alg], options={"verify_aud": False})
            except jwt.PyJWTError as e:
                print(f"TOKEN refused {type(e).__name__}", flush=True)
                return http.HTTPStatus.UNAUTHORIZED, [], b""
            print("TOKEN ok", flush=True)
            return None
        await serve_websockets(args, process_request=check, compression=None)
    elif args.mode == "silent":
        server = await asyncio.start_server(silent_connection, args.host, args.port,
                                            ssl=tls_context(args))
        print(f"PORT {server.sockets[0].getsockname()[1]}", flush=True)
        async with server:
            await server.serve_forever()
    else:
        sys.exit("unknown mode " + args.mode)


asyncio.run(main())
