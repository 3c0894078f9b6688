#!/usr/bin/python3
# The upstream of the forwarding tests: python's http.server on 127.0.0.1 serving a folder,
# with two paths of its own: /nope answers 404 with a body and fields of its own, /echo answers
# the request line and fields it received (and a posted body) as text. Prints "READY <port>".
#   http_upstream.py FOLDER
import http.server
import socketserver
import sys

folder = sys.argv[1]


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=folder, **kwargs)

    def log_message(self, *args):
        pass

    def answer(self, status, body, extra=()):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(data)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def echo(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("latin-1") if length else ""
        lines = [self.requestline] + ["%s: %s" % (k, v) for k, v in self.headers.items()]
        self.answer(200, "\n".join(lines) + "\nbody " + body)

    def do_GET(self):
        if self.path.startswith("/nope"):
            self.answer(404, "upstream has none",
                        [("X-Upstream", "yes"), ("ETag", '"u1"'), ("Set-Cookie", "u=1")])
        elif self.path.startswith("/echo"):
            self.echo()
        else:
            super().do_GET()

    def do_POST(self):
        self.echo()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
print("READY %d" % server.server_address[1], flush=True)
server.serve_forever()
