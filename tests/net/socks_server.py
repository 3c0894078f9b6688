#!/usr/bin/python3
"""A small SOCKS 4, 4A and 5 proxy for the socket-layer tests.

Listens on 127.0.0.1 on a port of the system's choice and writes that port to --port-file.
With --user (and --password) it asks SOCKS 5 clients for that user name and password (RFC 1929)
and SOCKS 4 clients for that user id. Each request is printed as one line, so a test can see
what the client sent.
"""

import argparse
import os
import socket
import socketserver
import struct
import threading

ARGS = None


def log(text):
    print(text, flush=True)


def recv_exact(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data


def recv_until_nul(sock, limit=512):
    data = b""
    while len(data) < limit:
        byte = recv_exact(sock, 1)
        if byte == b"\0":
            return data
        data += byte
    raise ConnectionError("no NUL")


def pump(source, target):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            target.sendall(data)
    except OSError:
        pass
    finally:
        try:
            target.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def connect(host, port):
    try:
        return socket.create_connection((host, port), timeout=5)
    except OSError:
        return None


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        client = self.request
        try:
            version = recv_exact(client, 1)[0]
            if version == 4:
                target = self.socks4(client)
            elif version == 5:
                target = self.socks5(client)
            else:
                log("unknown version %d" % version)
                return
        except ConnectionError:
            return
        if target is None:
            return
        target.settimeout(None)
        back = threading.Thread(target=pump, args=(target, client), daemon=True)
        back.start()
        pump(client, target)
        back.join()
        target.close()

    def socks4(self, client):
        command, port = struct.unpack("!BH", recv_exact(client, 3))
        ip = recv_exact(client, 4)
        user = recv_until_nul(client).decode()
        if ip[:3] == b"\0\0\0" and ip[3] != 0:
            kind, host = "socks4a", recv_until_nul(client).decode()
        else:
            kind, host = "socks4", socket.inet_ntoa(ip)
        log("%s %s:%d user=%s" % (kind, host, port, user))
        target = None
        if command == 1 and (not ARGS.user or user == ARGS.user):
            target = connect(host, port)
        client.sendall(bytes([0, 0x5A if target else 0x5B]) + bytes(6))
        return target

    def socks5(self, client):
        methods = recv_exact(client, recv_exact(client, 1)[0])
        wanted = 2 if ARGS.user else 0
        if wanted not in methods:
            log("socks5 no acceptable method")
            client.sendall(b"\x05\xff")
            return None
        client.sendall(bytes([5, wanted]))
        if wanted == 2:
            recv_exact(client, 1)
            user = recv_exact(client, recv_exact(client, 1)[0]).decode()
            password = recv_exact(client, recv_exact(client, 1)[0]).decode()
            accepted = user == ARGS.user and password == ARGS.password
            log("socks5 auth user=%s %s" % (user, "ok" if accepted else "refused"))
            client.sendall(bytes([1, 0 if accepted else 1]))
            if not accepted:
                return None
        _, command, _, kind = recv_exact(client, 4)
        if kind == 1:
            name, host = "ipv4", socket.inet_ntoa(recv_exact(client, 4))
        elif kind == 4:
            name, host = "ipv6", socket.inet_ntop(socket.AF_INET6, recv_exact(client, 16))
        elif kind == 3:
            name, host = "name", recv_exact(client, recv_exact(client, 1)[0]).decode()
        else:
            return None
        port = struct.unpack("!H", recv_exact(client, 2))[0]
        log("socks5 %s %s:%d" % (name, host, port))
        target = connect(host, port) if command == 1 else None
        if target is None:
            client.sendall(b"\x05\x05\x00\x01" + bytes(6))
            return None
        bound_host, bound_port = target.getsockname()[:2]
        if ":" in bound_host:
            bound = b"\x04" + socket.inet_pton(socket.AF_INET6, bound_host)
        else:
            bound = b"\x01" + socket.inet_aton(bound_host)
        client.sendall(b"\x05\x00\x00" + bound + struct.pack("!H", bound_port))
        return target


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--user", default="")
    parser.add_argument("--password", default="")
    ARGS = parser.parse_args()
    with Server(("127.0.0.1", 0), Handler) as server:
        temporary = ARGS.port_file + ".part"
        with open(temporary, "w") as f:
            f.write(str(server.server_address[1]))
        os.rename(temporary, ARGS.port_file)
        server.serve_forever()


if __name__ == "__main__":
    main()
