#!/usr/bin/python3
"""Times PyJWT signing and verifying one algorithm with keys loaded once (key objects):
  jwt_python_bench.py ALG PRIVATE PUBLIC ROUNDS
PRIVATE and PUBLIC are PEM files, or for HS the secret itself (both). Prints the median CPU
microseconds per sign and per verify of five batches of ROUNDS each (CPU time, as the
benchmark program measures its own side)."""

import statistics
import sys
import time

import jwt
from cryptography.hazmat.primitives import serialization


def main():
    alg, private, public, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    if alg.startswith("HS"):
        sign_key = verify_key = private
    else:
        with open(private, "rb") as f:
            sign_key = serialization.load_pem_private_key(f.read(), None)
        with open(public, "rb") as f:
            verify_key = serialization.load_pem_public_key(f.read())
    claims = {"sub": "1234567890", "name": "Bench", "iat": int(time.time()),
              "exp": int(time.time()) + 3600, "admin": True}
    token = jwt.encode(claims, sign_key, algorithm=alg)

    def per_op(step):
        batches = []
        for _ in range(5):
            start = time.process_time()
            for _ in range(rounds):
                step()
            batches.append((time.process_time() - start) * 1e6 / rounds)
        return statistics.median(batches)

    sign = per_op(lambda: jwt.encode(claims, sign_key, algorithm=alg))
    verify = per_op(lambda: jwt.decode(token, verify_key, algorithms=[alg]))
    print(f"{sign:.3f} {verify:.3f}")


main()
