"""An OAuth 2.0 provider on oauthlib (WebApplicationServer for the code and refresh grants,
BackendApplicationServer for client credentials) behind http.server, the peer of the OAuth 2.0
client's interop tests.

  /usr/bin/python3 oauth_python_provider.py CERT_CHAIN KEY CLIENT_ID CLIENT_SECRET EXPIRES_IN

Listens on 127.0.0.1 on two ports of the system's choice, one plain and one TLS, with the same
endpoints: GET /authorize (signs the test user in at once and redirects with a code; a request
without a code challenge is refused, RFC 7636), POST /token (a code goes only with the
verifier of its challenge) and GET /me (the user's name for a live bearer token, 401
otherwise); the provider login's callbacks come back to https://localhost. Prints "PORTS plain tls" once listening, then
"TOKEN grant token" for each token issued and "ERROR text" for each refused request. Codes and tokens hold "& = + %" so that the client
must encode them.
"""
import itertools
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import oauthlib.common
from oauthlib.oauth2 import BackendApplicationServer, RequestValidator, WebApplicationServer

cert, key, client_id, client_secret, expires_in = sys.argv[1:6]
counter = itertools.count(1)
_plain_generate = oauthlib.common.generate_token


def awkward_token(length=30, chars=oauthlib.common.UNICODE_ASCII_CHARACTER_SET):
    return "a&b=c+d%%e%d-%s" % (next(counter), _plain_generate(length, chars))


oauthlib.common.generate_token = awkward_token
lock = threading.Lock()
codes = {}
refresh_tokens = {}
access_tokens = set()


class Validator(RequestValidator):
    def client_authentication_required(self, request, *args, **kwargs):
        return True

    def authenticate_client(self, request, *args, **kwargs):
        if request.client_id == client_id and request.client_secret == client_secret:
            request.client = type("Client", (), {"client_id": client_id})()
            return True
        return False

    def authenticate_client_id(self, client_id_, request, *args, **kwargs):
        return False

    def validate_client_id(self, client_id_, request, *args, **kwargs):
        return client_id_ == client_id

    def validate_redirect_uri(self, client_id_, redirect_uri, request, *args, **kwargs):
        return redirect_uri.startswith(("http://127.0.0.1:", "https://localhost:"))

    def get_default_redirect_uri(self, client_id_, request, *args, **kwargs):
        return None

    def validate_scopes(self, client_id_, scopes, client, request, *args, **kwargs):
        return all(s in ("read", "write") for s in scopes)

    def get_default_scopes(self, client_id_, request, *args, **kwargs):
        return ["read"]

    def validate_response_type(self, client_id_, response_type, client, request, *args, **kwargs):
        return response_type == "code"

    def validate_grant_type(self, client_id_, grant_type, client, request, *args, **kwargs):
        return grant_type in ("authorization_code", "client_credentials", "refresh_token")

    def save_authorization_code(self, client_id_, code, request, *args, **kwargs):
        with lock:
            codes[code["code"]] = (request.redirect_uri, request.scopes, request.code_challenge,
                                   request.code_challenge_method)

    def is_pkce_required(self, client_id_, request):
        return True

    def get_code_challenge(self, code, request):
        with lock:
            return codes[code][2] if code in codes else None

    def get_code_challenge_method(self, code, request):
        with lock:
            return codes[code][3] if code in codes else None

    def validate_code(self, client_id_, code, client, request, *args, **kwargs):
        with lock:
            if code not in codes:
                return False
            request.scopes = codes[code][1]
            request.user = "tester"
            return True

    def confirm_redirect_uri(self, client_id_, code, redirect_uri, client, request, *args, **kwargs):
        with lock:
            return code in codes and codes[code][0] == redirect_uri

    def invalidate_authorization_code(self, client_id_, code, request, *args, **kwargs):
        with lock:
            codes.pop(code, None)

    def save_bearer_token(self, token, request, *args, **kwargs):
        with lock:
            access_tokens.add(token["access_token"])
            if "refresh_token" in token:
                refresh_tokens[token["refresh_token"]] = request.scopes
        print("TOKEN %s %s" % (request.grant_type, token["access_token"]), flush=True)

    def validate_refresh_token(self, refresh_token, client, request, *args, **kwargs):
        with lock:
            return refresh_token in refresh_tokens

    def get_original_scopes(self, refresh_token, request, *args, **kwargs):
        with lock:
            return refresh_tokens.get(refresh_token, [])

    def rotate_refresh_token(self, request):
        return True


validator = Validator()
lifetime = int(expires_in)
web = WebApplicationServer(validator, token_expires_in=lifetime)
backend = BackendApplicationServer(validator, token_expires_in=lifetime)


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, headers, body, status):
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body.encode())))
        self.end_headers()
        self.wfile.write(body.encode())

    def do_GET(self):
        if self.path == "/me":
            bearer = self.headers.get("Authorization", "")
            with lock:
                known = bearer.startswith("Bearer ") and bearer[7:] in access_tokens
            self.reply({}, "user tester" if known else "unknown token", 200 if known else 401)
            return
        uri = "https://provider" + self.path
        try:
            scopes, info = web.validate_authorization_request(uri)
            headers, body, status = web.create_authorization_response(
                uri, scopes=scopes, credentials={"user": "tester"})
        except Exception as e:  # an invalid request: say so
            print("ERROR %s" % e, flush=True)
            headers, body, status = {}, "refused", 400
        self.reply(headers, body or "", status)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode()
        uri = "https://provider" + self.path
        server = backend if "grant_type=client_credentials" in body else web
        headers, answer, status = server.create_token_response(
            uri, http_method="POST", body=body, headers=dict(self.headers))
        if status != 200:
            print("ERROR %s" % answer, flush=True)
        self.reply(headers, answer, status)


plain = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
secure = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
secure.socket = context.wrap_socket(secure.socket, server_side=True)
for s in (plain, secure):
    threading.Thread(target=s.serve_forever, daemon=True).start()
print("PORTS %d %d" % (plain.server_address[1], secure.server_address[1]), flush=True)
threading.Event().wait()
