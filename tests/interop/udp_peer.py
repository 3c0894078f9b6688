"""A Python UDP peer of the UDP server's interop tests.

  udp_peer.py probe FROM_IP HOST PORT TEXT...
      binds FROM_IP (any port), sends each TEXT to HOST:PORT and prints, per answer,
      "REPLY <text> FROM <ip>:<port> TO <from-ip>:<from-port>"; "TIMEOUT" when one does not
      come within 5 s.
  udp_peer.py listen IP
      binds IP (any port), prints "PORT <n>", then "GOT <text> FROM <ip>:<port>" per datagram
      for up to 30 s.
"""

import socket
import sys


def probe(from_ip, host, port, texts):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((from_ip, 0))
    s.settimeout(5)
    me = s.getsockname()
    for text in texts:
        s.sendto(text.encode(), (host, port))
        try:
            data, peer = s.recvfrom(65536)
        except socket.timeout:
            print("TIMEOUT", flush=True)
            continue
        print(f"REPLY {data.decode()} FROM {peer[0]}:{peer[1]} TO {me[0]}:{me[1]}", flush=True)


def listen(ip):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((ip, 0))
    s.settimeout(30)
    print(f"PORT {s.getsockname()[1]}", flush=True)
    while True:
        try:
            data, peer = s.recvfrom(65536)
        except socket.timeout:
            return
        print(f"GOT {data.decode()} FROM {peer[0]}:{peer[1]}", flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "probe":
        probe(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5:])
    else:
        listen(sys.argv[2])
