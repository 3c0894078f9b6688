"""An aioice ICE agent that signals as peerdial does: through the signalling server, with
WebSocket text messages and no envelope (a session description whose lines end with the written
escape backslash-r-backslash-n, or one candidate line).

Usage: aioice_signalling_peer.py URL --turn HOST:PORT --user U --password P [--controlling]
Host addresses are ["127.0.0.1"] only.

It prints, one per line:
  GATHERED <count>                 its candidates are gathered
  SENT <text>                      a text it sent to the server
  SDP <ufrag> <password>           the peer's description arrived
  REMOTE <line>                    a candidate line of the peer was added
  BADLINE <line>                   a text that is neither
  CONNECTED <local ip:port> <remote ip:port>   its connect() ended with this nominated pair
  FAILED <reason>
It ends when its standard input ends.
"""
import argparse
import asyncio
import sys

import websockets
from aioice import Candidate, Connection, ice

ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

ESCAPE = "\\r\\n"  # the four characters backslash, r, backslash, n


def out(*fields):
    sys.stdout.write(" ".join(str(f) for f in fields) + "\n")
    sys.stdout.flush()


def description(ufrag, password):
    lines = ["v=0", "o=- 1 2 IN IP4 127.0.0.1", "s=-", "t=0 0",
             "a=ice-ufrag:" + ufrag, "a=ice-pwd:" + password, "a=ice-options:trickle"]
    return "".join(line + ESCAPE for line in lines)


def read_description(text):
    values = {}
    for line in text.split(ESCAPE):
        key, sep, value = line.partition(":")
        if sep and key in ("a=ice-ufrag", "a=ice-pwd"):
            values[key] = value
    return values.get("a=ice-ufrag"), values.get("a=ice-pwd")


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("url")
    parser.add_argument("--turn", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--controlling", action="store_true")
    args = parser.parse_args()

    host, port = args.turn.rsplit(":", 1)
    connection = Connection(ice_controlling=args.controlling, turn_server=(host, int(port)),
                            turn_username=args.user, turn_password=args.password,
                            use_ipv6=False)
    await connection.gather_candidates()
    out("GATHERED", len(connection.local_candidates))

    loop = asyncio.get_event_loop()
    stdin = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(stdin), sys.stdin)

    async def connect():
        try:
            await connection.connect()
            pair = connection._nominated.get(1)
            local = pair.protocol.local_candidate if pair else None
            remote = pair.remote_candidate if pair else None
            out("CONNECTED",
                "%s:%s" % (local.host, local.port) if local else "-",
                "%s:%s" % (remote.host, remote.port) if remote else "-")
        except Exception as e:  # the test reports it
            out("FAILED", type(e).__name__, e)

    async with websockets.connect(args.url) as socket:
        for text in [description(connection.local_username, connection.local_password)] + [
                c.to_sdp() for c in connection.local_candidates]:
            await socket.send(text)
            out("SENT", text)

        async def receive():
            task = None
            async for text in socket:
                if text.startswith("v"):
                    ufrag, password = read_description(text)
                    connection.remote_username = ufrag
                    connection.remote_password = password
                    out("SDP", ufrag, password)
                else:
                    try:
                        await connection.add_remote_candidate(Candidate.from_sdp(text))
                        out("REMOTE", text)
                    except Exception:
                        out("BADLINE", text)
                        continue
                if (task is None and connection.remote_username is not None
                        and connection._remote_candidates):
                    task = asyncio.ensure_future(connect())

        receiver = asyncio.ensure_future(receive())
        await stdin.read()  # until the test closes our input
        receiver.cancel()
    await connection.close()


asyncio.run(main())
