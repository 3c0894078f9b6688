"""Reads and writes STUN messages with aioice's own codec, for the interop tests.

One request per line on standard input, fields separated by tabs; one answer line each:
  PARSE <hex> <key hex or ->                      -> OK <method> <class bits> <tid hex> NAME=value...
  BUILD <method> <class bits> <tid hex> <key hex or -> NAME=value...   -> OK <hex>
A key adds MESSAGE-INTEGRITY and FINGERPRINT. Failures answer ERR <text>.
Values: addresses "ip port", ERROR-CODE "code reason", bytes in hex, numbers in decimal.
"""
import sys

from aioice import stun

ADDRESSES = {
    "MAPPED-ADDRESS", "XOR-MAPPED-ADDRESS", "XOR-PEER-ADDRESS", "XOR-RELAYED-ADDRESS",
    "RESPONSE-ORIGIN", "OTHER-ADDRESS", "SOURCE-ADDRESS", "CHANGED-ADDRESS",
}
TEXTS = {"USERNAME", "REALM", "SOFTWARE"}


def show(name, value):
    if name in ADDRESSES:
        return "%s %d" % value
    if name == "ERROR-CODE":
        return "%d %s" % value
    if value is None:
        return ""
    if isinstance(value, bytes):
        return value.decode() if name == "NONCE" else value.hex()
    return str(value)


def take(name, text):
    if name in ADDRESSES:
        ip, port = text.rsplit(" ", 1)
        return (ip, int(port))
    if name == "ERROR-CODE":
        code, reason = text.split(" ", 1)
        return (int(code), reason)
    if name in TEXTS:
        return text
    if name == "NONCE":
        return text.encode()
    if name == "USE-CANDIDATE":
        return None
    return int(text)


def answer(fields):
    if fields[0] == "PARSE":
        key = None if fields[2] == "-" else bytes.fromhex(fields[2])
        m = stun.parse_message(bytes.fromhex(fields[1]), integrity_key=key)
        out = ["OK", str(int(m.message_method)), str(int(m.message_class)), m.transaction_id.hex()]
        return out + ["%s=%s" % (n, show(n, v)) for n, v in m.attributes.items()]
    if fields[0] == "BUILD":
        m = stun.Message(stun.Method(int(fields[1])), stun.Class(int(fields[2])),
                         bytes.fromhex(fields[3]))
        for field in fields[5:]:
            name, value = field.split("=", 1)
            m.attributes[name] = take(name, value)
        if fields[4] != "-":
            m.add_message_integrity(bytes.fromhex(fields[4]))
        return ["OK", bytes(m).hex()]
    return ["ERR", "unknown request " + fields[0]]


for line in sys.stdin:
    try:
        out = answer(line.rstrip("\n").split("\t"))
    except Exception as e:  # the test reports it
        out = ["ERR", "%s: %s" % (type(e).__name__, e)]
    print("\t".join(out), flush=True)
