#!/usr/bin/python3
"""JWT peer over PyJWT or jwcrypto: reads one JSON request on standard input and writes one
JSON answer. {"lib": "pyjwt"|"jwcrypto", "op": "sign"|"verify", "items": [...]}; a sign item is
{"alg", "key", "claims"} and gives its token, a verify item {"alg", "key", "token"} gives true
or false; it may add "audience" (the name the verifier goes by) and "require_exp" (true: a
token must carry "exp"). Keys are PEM texts, or the secret itself for HS."""
import base64
import json
import sys


def pyjwt(op, item):
    import jwt
    if op == "sign":
        return jwt.encode(item["claims"], item["key"], algorithm=item["alg"])
    try:
        jwt.decode(item["token"], item["key"], algorithms=[item["alg"]],
                   audience=item.get("audience"),
                   options={"require": ["exp"] if item.get("require_exp") else []})
        return True
    except jwt.PyJWTError:
        return False


def jwcrypto_key(alg, key):
    from jwcrypto import jwk
    if alg.startswith("HS"):
        k = base64.urlsafe_b64encode(key.encode()).rstrip(b"=").decode()
        return jwk.JWK(kty="oct", k=k)
    return jwk.JWK.from_pem(key.encode())


def jwcrypto(op, item):
    from jwcrypto import jwt
    key = jwcrypto_key(item["alg"], item["key"])
    if op == "sign":
        token = jwt.JWT(header={"alg": item["alg"], "typ": "JWT"}, claims=item["claims"])
        token.make_signed_token(key)
        return token.serialize()
    checks = {}
    if "audience" in item:
        checks["aud"] = item["audience"]
    if item.get("require_exp"):
        checks["exp"] = None
    try:
        jwt.JWT(jwt=item["token"], key=key, algs=[item["alg"]], check_claims=checks or None)
        return True
    except Exception:  # jwcrypto raises several classes for a refused token
        return False


def main():
    request = json.load(sys.stdin)
    handler = pyjwt if request["lib"] == "pyjwt" else jwcrypto
    json.dump([handler(request["op"], item) for item in request["items"]], sys.stdout)


main()
