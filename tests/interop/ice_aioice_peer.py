"""An aioice ICE agent for the interop tests, driven over standard input and output.

Options: --controlling, --tie-breaker N, --turn HOST:PORT with --user and --password,
--relay-only (aioice's relay transport policy; since that policy still checks from the host
sockets it does not announce, these are taken away too: every check goes through the relay).
Host addresses are ["127.0.0.1"] only.

After gathering it prints, one per line:
  UFRAG <ufrag> / PWD <password> / CANDIDATE <candidate line> ... / GATHERED
It reads, one per line:
  UFRAG <ufrag> / PWD <password> / CANDIDATE <line>   the other agent's
  CONNECT        runs connect(); prints CONNECTED or FAILED <reason> when it ends
  PARSE <line>   prints PARSED <foundation> <component> <transport> <priority> <host> <port>
                 <type> <related address or -> <related port or ->
  QUIT           closes the connection and ends
Meanwhile it reports what happens on the wire (transaction ids in hexadecimal):
  REQUEST <tid> <from ip> <from port> <USE-CANDIDATE 0|1> <controlling|controlled|none>
  SENT <tid> <to ip> <to port> <from ip> <from port> a request it sends (also a resend)
  RESPONSE <success|error> <tid> <from ip> <from port> <mapped ip or -> <mapped port or -> <code>
  ERROR-SENT <code> <tid>                            an error response it answers with
  ROLE <controlling|controlled>                      a role switch
"""
import argparse
import asyncio
import os
import sys

from aioice import Candidate, Connection, TransportPolicy, ice, stun

ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

if os.environ.get("ICE_PEER_DEBUG"):
    import logging

    logging.basicConfig(level=logging.DEBUG, stream=sys.stderr)


def out(*fields):
    sys.stdout.write(" ".join(str(f) for f in fields) + "\n")
    sys.stdout.flush()


def instrument():
    request_received = Connection.request_received
    respond_error = Connection.respond_error
    switch_role = Connection.switch_role
    datagram_received = ice.StunProtocol.datagram_received
    send_stun = ice.StunProtocol.send_stun

    def on_request(self, message, addr, protocol, raw_data):
        attributes = message.attributes
        control = "controlling" if "ICE-CONTROLLING" in attributes else (
            "controlled" if "ICE-CONTROLLED" in attributes else "none")
        out("REQUEST", message.transaction_id.hex(), addr[0], addr[1],
            int("USE-CANDIDATE" in attributes), control)
        return request_received(self, message, addr, protocol, raw_data)

    def on_error(self, request, addr, protocol, error_code):
        out("ERROR-SENT", error_code[0], request.transaction_id.hex())
        return respond_error(self, request, addr, protocol, error_code)

    def on_switch(self, ice_controlling):
        out("ROLE", "controlling" if ice_controlling else "controlled")
        return switch_role(self, ice_controlling)

    def on_datagram(self, data, addr):
        try:
            message = stun.parse_message(data)
        except ValueError:
            message = None
        if message is not None and message.message_class in (stun.Class.RESPONSE,
                                                              stun.Class.ERROR):
            mapped = message.attributes.get("XOR-MAPPED-ADDRESS", ("-", "-"))
            code = message.attributes.get("ERROR-CODE", (0, ""))[0]
            kind = "success" if message.message_class == stun.Class.RESPONSE else "error"
            out("RESPONSE", kind, message.transaction_id.hex(), addr[0], addr[1], mapped[0],
                mapped[1], code)
        return datagram_received(self, data, addr)

    def on_send(self, message, addr):
        if message.message_class == stun.Class.REQUEST:
            local = self.transport.get_extra_info("sockname")
            out("SENT", message.transaction_id.hex(), addr[0], addr[1], local[0], local[1])
        return send_stun(self, message, addr)

    Connection.request_received = on_request
    Connection.respond_error = on_error
    Connection.switch_role = on_switch
    ice.StunProtocol.datagram_received = on_datagram
    ice.StunProtocol.send_stun = on_send


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--controlling", action="store_true")
    parser.add_argument("--tie-breaker", type=int)
    parser.add_argument("--turn")
    parser.add_argument("--user")
    parser.add_argument("--password")
    parser.add_argument("--relay-only", action="store_true")
    args = parser.parse_args()

    instrument()
    turn = None
    if args.turn:
        host, port = args.turn.rsplit(":", 1)
        turn = (host, int(port))
    connection = Connection(
        ice_controlling=args.controlling,
        turn_server=turn,
        turn_username=args.user,
        turn_password=args.password,
        use_ipv6=False,
        transport_policy=TransportPolicy.RELAY if args.relay_only else TransportPolicy.ALL,
    )
    if args.tie_breaker is not None:
        connection._tie_breaker = args.tie_breaker

    await connection.gather_candidates()
    if args.relay_only:
        connection._protocols = [p for p in connection._protocols
                                 if p.local_candidate.type == "relay"]
    out("UFRAG", connection.local_username)
    out("PWD", connection.local_password)
    for candidate in connection.local_candidates:
        out("CANDIDATE", candidate.to_sdp())
    out("GATHERED")

    loop = asyncio.get_event_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)

    async def connect():
        try:
            await connection.connect()
            out("CONNECTED")
        except Exception as e:  # the test reports it
            out("FAILED", type(e).__name__, e)

    tasks = []
    while True:
        line = await reader.readline()
        if not line:
            break
        command, _, rest = line.decode().rstrip("\r\n").partition(" ")
        if command == "UFRAG":
            connection.remote_username = rest
        elif command == "PWD":
            connection.remote_password = rest
        elif command == "CANDIDATE":
            await connection.add_remote_candidate(Candidate.from_sdp(rest))
        elif command == "CONNECT":
            tasks.append(asyncio.ensure_future(connect()))
        elif command == "PARSE":
            try:
                c = Candidate.from_sdp(rest)
                out("PARSED", c.foundation, c.component, c.transport, c.priority, c.host, c.port,
                    c.type, c.related_address or "-",
                    "-" if c.related_port is None else c.related_port)
            except Exception as e:
                out("FAILED", type(e).__name__, e)
        elif command == "QUIT":
            break
    for task in tasks:
        task.cancel()
    await connection.close()


asyncio.run(main())
