#!/usr/bin/python3
"""python's json module and jq as the peers of our JSON document.

Texts travel base64-encoded, one per line (blank-separated where a line holds two).

  generate SEED COUNT   COUNT documents made from a fixed seed, written in turn by json.dumps
                        (ensure_ascii on, ensure_ascii off, indent=2) and by "jq .", followed
                        by a few fixed documents that reach every escape and number form
  compare               lines "INPUT OURS": python's parse of OURS must equal its parse of INPUT
  check                 lines "OURS EXPECTED": json.loads and "jq -c ." must both read OURS and
                        give the values of EXPECTED
  bad SEED COUNT        texts that json.loads rejects: documents cut short, bad escapes, deep
                        nesting
  strict                lines "OURS [EXPECTED]": OURS must be UTF-8 (strictly: no surrogates)
                        that json.loads reads in its strict mode, and give the values of
                        EXPECTED when that is given

compare and check print one line per pair, "ok" or what differs, and exit 1 when any differs.
"""

import base64
import json
import random
import subprocess
import sys


def encode(text):
    return base64.b64encode(text.encode("utf-8")).decode("ascii")


def decode(field):
    return base64.b64decode(field).decode("utf-8")


def same(a, b):
    """Equal values of the same JSON kinds (python's own == takes True for 1 and 1 for 1.0)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return list(a.keys()) == list(b.keys()) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


ALPHABET = (
    [chr(c) for c in range(0x20, 0x7F)] * 4
    + ['"', "\\", "/", "\b", "\f", "\n", "\r", "\t", "\x00", "\x01", "\x1f", "\x7f"]
    + ["\u00e9", "\u00fc", "\u20ac", "\u2028", "\u4e2d", "\uffff", "\U0001F600", "\U00010348"]
)


def random_text(rng):
    return "".join(rng.choice(ALPHABET) for _ in range(rng.randrange(0, 24)))


def random_number(rng):
    kind = rng.randrange(6)
    if kind == 0:
        return rng.randrange(-1000, 1000)
    if kind == 1:
        return rng.randrange(-(2**63), 2**63)
    if kind == 2:
        return rng.randrange(10**20, 10**30)
    if kind == 3:
        return rng.uniform(-1e6, 1e6)
    if kind == 4:
        return rng.choice([0.0, -0.0, 1e-300, 2.5e300, 1e-7, 0.1])
    return rng.random() * 10 ** rng.randrange(-20, 20)


def random_value(rng, depth):
    kind = rng.randrange(8 if depth < 5 else 5)
    if kind == 0:
        return random_text(rng)
    if kind == 1:
        return random_number(rng)
    if kind == 2:
        return rng.choice([True, False])
    if kind == 3:
        return None
    if kind == 4:
        return random_text(rng)
    if kind in (5, 6):
        return {random_text(rng): random_value(rng, depth + 1) for _ in range(rng.randrange(0, 6))}
    return [random_value(rng, depth + 1) for _ in range(rng.randrange(0, 6))]


def random_document(rng):
    if rng.randrange(4) == 0:
        return [random_value(rng, 1) for _ in range(rng.randrange(0, 8))]
    return {random_text(rng): random_value(rng, 1) for _ in range(rng.randrange(0, 8))}


def fixed_documents():
    every_escape = "".join(chr(c) for c in range(0, 0x80)) + "\u00e9\u20ac\u2028\U0001F600"
    return [
        {"escapes": every_escape, every_escape: 1},
        {"n": [0, -0, 1, -1, 2**31, -(2**63), 2**64, 10**40, 0.5, -0.0, 1e-7, 1.5e300, 123456789.125]},
        {"e": {}, "l": [], "n": [[[]], [{}], {"a": [{"b": None}]}]},
        {"inject": 'x","admin":true,"y":"', "\u0000name": "</script>"},
        [None, True, False, "", {"": ""}],
        {"deep": json.loads("[" * 100 + "]" * 100)},
    ]


def jq(text, *options):
    done = subprocess.run(
        ["jq", *options, "."], input=text.encode("utf-8"), capture_output=True, check=True
    )
    return done.stdout.decode("utf-8")


def write_document(doc, form):
    if form == 0:
        return json.dumps(doc)
    if form == 1:
        return json.dumps(doc, ensure_ascii=False)
    return json.dumps(doc, indent=2)


def through_jq(docs):
    """Each document as "jq ." writes it, from one jq run: the texts are cut apart where python's
    decoder finds each value's end."""
    out = jq("\n".join(json.dumps(doc) for doc in docs))
    decoder = json.JSONDecoder()
    texts, at = [], 0
    while len(texts) < len(docs):
        start = len(out) - len(out[at:].lstrip())
        _, at = decoder.raw_decode(out, start)
        texts.append(out[start:at])
    return texts


def generate(seed, count):
    rng = random.Random(seed)
    docs = [random_document(rng) for _ in range(count)] + fixed_documents()
    by_jq = iter(through_jq(docs[3::4]))
    for i, doc in enumerate(docs):
        print(encode(next(by_jq) if i % 4 == 3 else write_document(doc, i % 4)))


def compare():
    failed = False
    for number, line in enumerate(sys.stdin):
        given, ours = (decode(f) for f in line.split())
        try:
            if same(json.loads(given), json.loads(ours)):
                print("ok")
                continue
            print(f"{number}: differs: {given!r} -> {ours!r}")
        except ValueError as e:
            print(f"{number}: not read: {e}: {ours!r}")
        failed = True
    return 1 if failed else 0


def check():
    pairs = [tuple(decode(f) for f in line.split()) for line in sys.stdin]
    # One jq run over all of our texts: one compact line out for each text in.
    # (split at LF only: jq writes U+2028 as it is, which str.splitlines would split at)
    through_jq = jq("\n".join(ours for ours, _ in pairs), "-c").rstrip("\n").split("\n")
    failed = len(through_jq) != len(pairs)
    for number, (ours, expected) in enumerate(pairs):
        want = json.loads(expected)
        try:
            by_python = json.loads(ours)
            by_jq = json.loads(through_jq[number]) if number < len(through_jq) else None
        except ValueError as e:
            print(f"{number}: not read: {e}: {ours!r}")
            failed = True
            continue
        if not same(by_python, want):
            print(f"{number}: python reads {by_python!r}, expected {want!r}")
            failed = True
        elif not same(by_jq, want):
            print(f"{number}: jq gives {by_jq!r}, expected {want!r}")
            failed = True
        else:
            print("ok")
    return 1 if failed else 0


def strict():
    failed = False
    for number, line in enumerate(sys.stdin):
        fields = [base64.b64decode(f) for f in line.split()]
        try:
            value = json.loads(fields[0].decode("utf-8"), strict=True)
            if len(fields) > 1 and not same(value, json.loads(fields[1].decode("utf-8"))):
                print(f"{number}: python reads {value!r}, expected {fields[1]!r}")
                failed = True
                continue
            print("ok")
        except ValueError as e:
            print(f"{number}: not JSON: {e}: {fields[0]!r}")
            failed = True
    return 1 if failed else 0


def rejected(text):
    try:
        json.loads(text)
    except (ValueError, RecursionError):
        return True
    return False


def bad(seed, count):
    rng = random.Random(seed)
    texts = []
    while len(texts) < count:
        text = write_document(random_document(rng), rng.randrange(3))
        if len(text) < 2:
            continue
        kind = rng.randrange(3)
        if kind == 0:
            text = text[: rng.randrange(1, len(text))]
        else:
            quote = text.find('"')
            if quote < 0:
                continue
            escape = "\\x" if kind == 1 else "\\u12g4"
            text = text[: quote + 1] + escape + text[quote + 1 :]
        if rejected(text):
            texts.append(text)
    texts += ["[" * 100000, '{"a":' * 100000, '{"a":"\\u12', '{"a":tru}', '{"a":1}x', '{a:1}']
    for text in texts:
        assert rejected(text), text
        print(encode(text))


def main():
    command = sys.argv[1]
    if command == "generate":
        generate(int(sys.argv[2]), int(sys.argv[3]))
    elif command == "compare":
        sys.exit(compare())
    elif command == "check":
        sys.exit(check())
    elif command == "strict":
        sys.exit(strict())
    elif command == "bad":
        bad(int(sys.argv[2]), int(sys.argv[3]))


if __name__ == "__main__":
    main()
