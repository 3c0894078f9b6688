"""A load balancer on python3-websockets, the peer of the load-balancer interop tests, and a
client that listens on one of the balanced servers.

  lb_balancer_peer.py balance --answer GUID
      listens on 127.0.0.1 (a free port) and prints "PORT <n>". Servers link on
      "/vxr@load_balancer_client"; each message they send is printed as one line:
        DATA <server>                             the server-data message
        BINDING <server> <host> <port> <ssl>      a binding
        CLIENT <server> <active> <guid> <ip> <channel-json> <protocol-json>
        READY <server>
        TEXT <server> <header-json>               a text request (its header, ASCII JSON)
        BINARY <server> <guid> <payload-hex>      a binary request
        BAD <server> <reason>                     a message that does not read
      Text and binary requests with a GUID go to the server that reported that connection;
      without one they go to every server. "GET /vxr@lb@client@get@binding" answers the first
      binding of the server GUID (an empty body while it has none); every other GET is 404.
  lb_balancer_peer.py listen PORT COUNT
      connects to ws://127.0.0.1:PORT/, prints "OPEN", then "RECV <text-json>" or "RECVB <hex>" per message until
      COUNT came, then closes and prints "DONE".
"""

import argparse
import asyncio
import http
import json
import sys

import websockets

LINK_PATH = "/vxr@load_balancer_client"
BINDING_PATH = "/vxr@lb@client@get@binding"


def say(*parts):
    print(" ".join(str(p) for p in parts), flush=True)


class Balancer:
    def __init__(self, answer):
        self.answer = answer
        self.links = {}      # server guid -> websocket
        self.bindings = {}   # server guid -> [binding objects]
        self.owner = {}      # connection guid -> server guid

    def process_request(self, path, headers):
        if path == BINDING_PATH:
            found = self.bindings.get(self.answer, [])
            body = json.dumps(found[0], separators=(",", ":")).encode() if found else b""
            return http.HTTPStatus.OK, [("Content-Type", "application/json")], body
        if path != LINK_PATH:
            return http.HTTPStatus.NOT_FOUND, [], b"not here\n"
        return None

    async def relay(self, data, guid, sender):
        if guid:
            target = self.owner.get(guid)
            targets = [self.links[target]] if target in self.links else []
        else:
            targets = list(self.links.values())
        for ws in targets:
            await ws.send(data)

    async def on_text(self, server, text):
        if text == "vxr@lb@server@ready":
            say("READY", server)
            return server
        if text.startswith("{"):
            obj = json.loads(text)
            method = obj["method"]
            if method == "vxr@lb@server@data":
                server = obj["guid"]
                self.links[server] = self.current
                self.bindings.setdefault(server, [])
                say("DATA", server)
            elif method == "vxr@lb@server@binding":
                self.bindings.setdefault(server, []).append(obj)
                say("BINDING", server, obj["host"], obj["port"], str(obj["ssl"]).lower())
            elif method == "vxr@lb@client@connection":
                if obj["active"]:
                    self.owner[obj["guid"]] = server
                else:
                    self.owner.pop(obj["guid"], None)
                say("CLIENT", server, str(obj["active"]).lower(), obj["guid"], obj["ip"],
                    json.dumps(obj["channel"]), json.dumps(obj["protocol"]))
            return server
        digits = 0
        while digits < len(text) and text[digits].isdigit():
            digits += 1
        if digits < 3 or digits >= len(text) or text[digits] != "{":
            say("BAD", server, "prefix")
            return server
        length = int(text[:digits])
        header = text[digits:digits + length]
        try:
            fields = json.loads(header)
        except ValueError:
            say("BAD", server, "header")
            return server
        if list(fields) != ["guid", "channel", "protocol", "include", "exclude"]:
            say("BAD", server, "members")
            return server
        say("TEXT", server, json.dumps(fields, separators=(",", ":")), json.dumps(text[digits + length:]))
        await self.relay(text, fields["guid"], server)
        return server

    async def on_binary(self, server, data):
        if len(data) < 10 or not data[:10].isdigit():
            say("BAD", server, "binary")
            return
        n = int(data[:10])
        guid = data[10:10 + n].decode()
        say("BINARY", server, guid or "-", data[10 + n:].hex())
        await self.relay(bytes(data), guid, server)

    async def handler(self, ws, path):
        server = "?"
        try:
            async for message in ws:
                self.current = ws
                if isinstance(message, str):
                    server = await self.on_text(server, message)
                else:
                    await self.on_binary(server, message)
        except websockets.ConnectionClosed:
            pass
        if self.links.get(server) is ws:
            del self.links[server]
        say("GONE", server)


async def listen(port, count):
    async with websockets.connect(f"ws://127.0.0.1:{port}/", open_timeout=30, close_timeout=10,
                                  ping_interval=None, max_size=None) as ws:
        say("OPEN")
        for _ in range(count):
            message = await ws.recv()
            if isinstance(message, str):
                say("RECV", json.dumps(message))
            else:
                say("RECVB", message.hex())
    say("DONE")


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["balance", "listen"])
    parser.add_argument("port", nargs="?", type=int, default=0)
    parser.add_argument("count", nargs="?", type=int, default=1)
    parser.add_argument("--answer", default="")
    args = parser.parse_args()
    if args.mode == "listen":
        await listen(args.port, args.count)
        return
    balancer = Balancer(args.answer)
    async with websockets.serve(balancer.handler, "127.0.0.1", 0,
                                process_request=balancer.process_request,
                                ping_interval=None, max_size=None) as server:
        port = next(iter(server.sockets)).getsockname()[1]
        say("PORT", port)
        await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
