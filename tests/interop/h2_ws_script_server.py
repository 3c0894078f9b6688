"""A scripted HTTP/2 server on python3-h2 over TLS (ALPN h2) for the WebSocket client's
extended CONNECT: one connection, one scenario, each a way the server may behave.

  h2_ws_script_server.py CHAIN KEY SCENARIO

Listens on 127.0.0.1 at a port the system chooses and prints "PORT n", then "REQUEST" with the
request's fields as name=value;... once it has it, "PINGACK" when our ping is answered, "TEXT t"
for each text message received (echoed back), and "CLOSED" when the client leaves.

Scenarios:
  noconnect  SETTINGS without ENABLE_CONNECT_PROTOCOL
  status403  the request is answered 403 with END_STREAM
  preamble   WINDOW_UPDATE and PING right after SETTINGS, another PING before the 200; echo
  split      everything the server writes goes out a few octets at a time; echo
  rst        echo, then after the first message RST_STREAM (INTERNAL_ERROR)
  goaway     echo, then after the first message GOAWAY (NO_ERROR)
  endstream  echo, then after the first message END_STREAM
"""

import socket
import ssl
import sys
import time

import h2.config
import h2.connection
import h2.events
import h2.settings


def ws_text_frame(text):
    data = text.encode()
    if len(data) < 126:
        return bytes([0x81, len(data)]) + data
    return bytes([0x81, 126, len(data) >> 8, len(data) & 0xFF]) + data


class WSReader:
    """Takes the client's masked frames apart; yields (opcode, payload)."""

    def __init__(self):
        self.buffer = b""

    def feed(self, data):
        self.buffer += data
        frames = []
        while len(self.buffer) >= 2:
            b0, b1 = self.buffer[0], self.buffer[1]
            n = b1 & 0x7F
            at = 2
            if n == 126:
                if len(self.buffer) < 4:
                    break
                n = int.from_bytes(self.buffer[2:4], "big")
                at = 4
            elif n == 127:
                if len(self.buffer) < 10:
                    break
                n = int.from_bytes(self.buffer[2:10], "big")
                at = 10
            masked = b1 & 0x80
            key = b""
            if masked:
                if len(self.buffer) < at + 4:
                    break
                key = self.buffer[at:at + 4]
                at += 4
            if len(self.buffer) < at + n:
                break
            payload = bytearray(self.buffer[at:at + n])
            if masked:
                for i in range(n):
                    payload[i] ^= key[i % 4]
            self.buffer = self.buffer[at + n:]
            frames.append((b0 & 0x0F, bytes(payload)))
        return frames


def main():
    chain, key, scenario = sys.argv[1], sys.argv[2], sys.argv[3]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(chain, key)
    context.set_alpn_protocols(["h2"])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print(f"PORT {listener.getsockname()[1]}", flush=True)
    raw, _ = listener.accept()
    sock = context.wrap_socket(raw, server_side=True)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
    if scenario != "noconnect":
        conn.local_settings = h2.settings.Settings(
            client=False,
            initial_values={h2.settings.SettingCodes.ENABLE_CONNECT_PROTOCOL: 1})
    conn.initiate_connection()

    def flush():
        data = conn.data_to_send()
        if scenario == "split":
            # A few octets per write: frames reach the client cut across its reads.
            for at in range(0, len(data), 5):
                sock.sendall(data[at:at + 5])
                time.sleep(0.002)
        elif data:
            sock.sendall(data)

    if scenario == "preamble":
        conn.increment_flow_control_window(4096)
        conn.ping(b"preamb1e")
    flush()
    reader = WSReader()
    stream = None
    messages = 0
    while True:
        try:
            data = sock.recv(65536)
        except (ConnectionError, ssl.SSLError, OSError):
            data = b""
        if not data:
            print("CLOSED", flush=True)
            return
        for event in conn.receive_data(data):
            if isinstance(event, h2.events.RequestReceived):
                stream = event.stream_id
                fields = ";".join(f"{n.decode()}={v.decode()}" for n, v in event.headers)
                print(f"REQUEST {fields}", flush=True)
                if scenario == "status403":
                    conn.send_headers(stream, [(":status", "403")], end_stream=True)
                else:
                    if scenario == "preamble":
                        conn.ping(b"secondpg")
                    conn.send_headers(stream, [(":status", "200")])
            elif isinstance(event, h2.events.PingAckReceived):
                print("PINGACK", flush=True)
            elif isinstance(event, h2.events.DataReceived):
                conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                for opcode, payload in reader.feed(event.data):
                    if opcode != 1:
                        continue
                    text = payload.decode()
                    print(f"TEXT {text}", flush=True)
                    conn.send_data(stream, ws_text_frame(text))
                    messages += 1
                    if scenario == "rst":
                        conn.reset_stream(stream, error_code=2)
                    elif scenario == "goaway":
                        conn.close_connection(error_code=0)
                    elif scenario == "endstream":
                        conn.end_stream(stream)
            elif isinstance(event, (h2.events.StreamReset, h2.events.ConnectionTerminated)):
                pass
        flush()


if __name__ == "__main__":
    sys.exit(main())
