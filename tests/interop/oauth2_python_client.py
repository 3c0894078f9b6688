"""An OAuth 2.0 client application, the peer of the authorization server's interop tests.

  oauth2_python_client.py LIB PORT CAFILE CLIENT_ID CLIENT_SECRET REDIRECT_URI USER PASSWORD
                          [keep|pkce|dropped|public]

LIB is "requests-oauthlib" (client credentials in the form body) or "authlib" (HTTP Basic).
Against https://localhost:PORT (trusting CAFILE) it asks for the page of /vxr/oauth2/auth
("PAGE <status>"), posts the sign-in form without following the redirect
("REDIRECT <status> <location>"), exchanges the code ("ACCESS <access token> <expires_in>
<scopes joined by ','>"), refreshes ("REFRESHED <new access token> <refresh token unchanged: yes/no>") and
exchanges the same code once more ("REUSED <status> <error>"), unless "keep" is given. With
"pkce" the library asks with an S256 code challenge (RFC 7636) and exchanges with its verifier;
before that the code is offered once with another verifier ("WRONGVERIFIER <status> <error>").
With "dropped" the library asks without a challenge and exchanges with a verifier all the same
("DROPPED <error>", or "DROPPED 200" when tokens came back), then without one
("UNVERIFIED 200"). With "public" the client has no secret (an empty CLIENT_SECRET): asked
without a challenge the browser goes back with an error ("NOCHALLENGE <status> <error>"); with
one the code is exchanged ("ACCESS ..."), refreshed 20 times ("ROTATED <new refresh token each
time: yes/no>"), then the first refresh token, 20 rotations old, is presented again ("REUSED
<error>") and the newest after it ("FAMILY <error>"). A failure prints "FAIL <reason>".
"""

import os
import re
import sys

import requests


def error_of(call):
    """The OAuth error a library call raised, or "200" when it gave tokens."""
    try:
        call()
        return "200"
    except Exception as e:  # noqa: BLE001 - both libraries raise their own classes
        return getattr(e, "error", None) or type(e).__name__


def main():
    lib, port, cafile, client_id, secret, redirect, user, password = sys.argv[1:9]
    mode = sys.argv[9] if len(sys.argv) > 9 else ""
    secret = secret or None
    verifier = None
    # Every request of both libraries trusts the test root.
    os.environ["REQUESTS_CA_BUNDLE"] = cafile
    base = f"https://localhost:{port}"
    auth_url, token_url = base + "/vxr/oauth2/auth", base + "/vxr/oauth2/token"
    pkce = mode in ("pkce", "public")
    if lib == "requests-oauthlib":
        from requests_oauthlib import OAuth2Session

        session = OAuth2Session(client_id, redirect_uri=redirect, scope=["read", "write"])
        session.verify = cafile
        if mode == "public":
            bare, _ = session.authorization_url(auth_url)
        if pkce:
            verifier = session._client.create_code_verifier(64)
            challenge = session._client.create_code_challenge(verifier, "S256")
            url, state = session.authorization_url(auth_url, code_challenge=challenge,
                                                   code_challenge_method="S256")
        else:
            url, state = session.authorization_url(auth_url)
    else:
        from authlib.common.security import generate_token
        from authlib.integrations.requests_client import OAuth2Session

        method = "none" if mode == "public" else "client_secret_basic"
        options = {"code_challenge_method": "S256"} if pkce else {}
        session = OAuth2Session(client_id, secret, redirect_uri=redirect, scope="read write",
                                token_endpoint_auth_method=method, **options)
        session.verify = cafile
        if mode == "public":
            bare, _ = OAuth2Session(client_id, None, redirect_uri=redirect,
                                    scope="read write").create_authorization_url(auth_url)
        if pkce:
            verifier = generate_token(64)
            url, state = session.create_authorization_url(auth_url, code_verifier=verifier)
        else:
            url, state = session.create_authorization_url(auth_url)

    if mode == "public":
        refused = requests.get(bare, verify=cafile, timeout=30, allow_redirects=False)
        found = re.search(r"[?&]error=([a-z_]+)", refused.headers.get("Location", ""))
        print(f"NOCHALLENGE {refused.status_code} {found.group(1) if found else '-'}", flush=True)

    page = requests.get(url, verify=cafile, timeout=30)
    print(f"PAGE {page.status_code}", flush=True)
    found = re.search(r'name="id" value="([0-9a-f]{64})"', page.text)
    if not found:
        print("FAIL no request id in the page", flush=True)
        return
    signin = requests.post(auth_url, verify=cafile, timeout=30, allow_redirects=False,
                           data={"request_type": "sign-in", "id": found.group(1),
                                 "username": user, "password": password})
    location = signin.headers.get("Location", "-")
    print(f"REDIRECT {signin.status_code} {location}", flush=True)
    if signin.status_code != 302:
        return

    def fetch(**extra):
        if lib == "requests-oauthlib":
            return session.fetch_token(token_url, authorization_response=location,
                                       client_secret=secret, include_client_id=True, **extra)
        return session.fetch_token(token_url, authorization_response=location, **extra)

    def refresh(refresh_token):
        if lib == "requests-oauthlib":
            return session.refresh_token(token_url, refresh_token=refresh_token,
                                         client_id=client_id, client_secret=secret)
        return session.refresh_token(token_url, refresh_token=refresh_token)

    if mode == "dropped":
        # PKCE stripped from the request on the way: the client still holds its verifier.
        print(f"DROPPED {error_of(lambda: fetch(code_verifier='v' * 64))}", flush=True)
        print(f"UNVERIFIED {error_of(fetch)}", flush=True)
        return

    extra = {}
    if verifier:
        code = re.search(r"code=([0-9a-f]+)", location).group(1)
        if mode == "pkce":
            wrong = requests.post(token_url, verify=cafile, timeout=30,
                                  data={"grant_type": "authorization_code", "code": code,
                                        "redirect_uri": redirect, "client_id": client_id,
                                        "client_secret": secret, "code_verifier": "x" * 64})
            print(f"WRONGVERIFIER {wrong.status_code} {wrong.json().get('error')}", flush=True)
        extra = {"code_verifier": verifier}
    token = fetch(**extra)
    scope = token.get("scope")
    scope = ",".join(scope) if isinstance(scope, list) else ",".join(str(scope).split())
    print(f"ACCESS {token['access_token']} {token['expires_in']} {scope}", flush=True)

    if mode == "public":
        tokens = [token["refresh_token"]]
        for _ in range(20):
            tokens.append(refresh(tokens[-1])["refresh_token"])
        print(f"ROTATED {'yes' if len(set(tokens)) == len(tokens) else 'no'}", flush=True)
        print(f"REUSED {error_of(lambda: refresh(tokens[0]))}", flush=True)
        print(f"FAMILY {error_of(lambda: refresh(tokens[-1]))}", flush=True)
        return

    refreshed = refresh(token["refresh_token"])
    same = "yes" if refreshed.get("refresh_token", token["refresh_token"]) == token[
        "refresh_token"] else "no"
    print(f"REFRESHED {refreshed['access_token']} {same}", flush=True)

    if mode == "keep":
        return
    code = re.search(r"code=([0-9a-f]+)", location).group(1)
    again = requests.post(token_url, verify=cafile, timeout=30,
                          data={"grant_type": "authorization_code", "code": code,
                                "redirect_uri": redirect, "client_id": client_id,
                                "client_secret": secret})
    print(f"REUSED {again.status_code} {again.json().get('error')}", flush=True)


if __name__ == "__main__":
    try:
        main()
    except Exception as e:  # noqa: BLE001 - every failure is reported
        print(f"FAIL {type(e).__name__} {e}", flush=True)
