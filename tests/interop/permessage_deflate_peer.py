"""The other side of the compression interop tests: python3-websockets' own permessage-deflate
objects, and plain raw zlib streams for deflate-frame.

One command per line on stdin, one answer line per command on stdout. Bytes travel as
hexadecimal; the frames of one message are separated by ",". A failure answers "ERR" and why.

  CLIENT k=v ...        make a client factory; answers its offer (the header value)
  ANSWER value          the server's answer to that offer; answers the negotiated extension
  SERVER k=v ...        make a server factory; answers OK
  OFFER value           a client's offer; answers the header value of the answer
  ENCODE size hex       compress one message (frames of size bytes, 0 = one frame); answers
                        the RSV1 bits of the frames and their payloads: "100 hex,hex,hex"
  DECODE hex,hex        decompress one message, the first frame marked compressed
  RAW wbits ctx         raw deflate streams (deflate-frame) with wbits; ctx 0 = a new
                        compressor for every message
  RAWENC hex / RAWDEC hex   compress / decompress one message of the raw streams
"""

import sys
import zlib

from websockets import frames
from websockets.extensions.permessage_deflate import (
    ClientPerMessageDeflateFactory,
    ServerPerMessageDeflateFactory,
)
from websockets.headers import build_extension, parse_extension

TAIL = b"\x00\x00\xff\xff"


def settings(args):
    out = {}
    for item in args.split():
        name, _, value = item.partition("=")
        out[name] = True if value in ("", "true") else int(value)
    return out


def one_extension(value):
    extensions = parse_extension(value)
    if len(extensions) != 1:
        raise ValueError(f"expected one extension, got {extensions!r}")
    return extensions[0]


class Peer:
    def __init__(self):
        self.factory = None
        self.extension = None
        self.raw_bits = 15
        self.raw_context = True
        self.compressor = None
        self.decompressor = None

    def run(self, command, arg):
        if command == "CLIENT":
            self.factory = ClientPerMessageDeflateFactory(**settings(arg))
            return build_extension([(self.factory.name, self.factory.get_request_params())])
        if command == "ANSWER":
            name, params = one_extension(arg)
            if name != self.factory.name:
                raise ValueError(f"answer names {name}")
            self.extension = self.factory.process_response_params(params, [])
            return repr(self.extension)
        if command == "SERVER":
            self.factory = ServerPerMessageDeflateFactory(**settings(arg))
            return "OK"
        if command == "OFFER":
            name, params = one_extension(arg)
            answer, self.extension = self.factory.process_request_params(params, [])
            return build_extension([(name, answer)])
        if command == "ENCODE":
            size, _, data = arg.partition(" ")
            return self.encode(int(size), bytes.fromhex(data))
        if command == "DECODE":
            return self.decode([bytes.fromhex(part) for part in arg.split(",")]).hex()
        if command == "RAW":
            bits, context = arg.split()
            self.raw_bits, self.raw_context = int(bits), context == "1"
            self.compressor = zlib.compressobj(wbits=-self.raw_bits)
            self.decompressor = zlib.decompressobj(wbits=-15)
            return "OK"
        if command == "RAWENC":
            if not self.raw_context:
                self.compressor = zlib.compressobj(wbits=-self.raw_bits)
            data = self.compressor.compress(bytes.fromhex(arg))
            data += self.compressor.flush(zlib.Z_SYNC_FLUSH)
            if not data.endswith(TAIL):
                raise ValueError("no sync flush at the end")
            return data[:-4].hex()
        if command == "RAWDEC":
            return self.decompressor.decompress(bytes.fromhex(arg) + TAIL).hex()
        raise ValueError(f"unknown command {command}")

    def encode(self, size, data):
        pieces = [data[i : i + size] for i in range(0, len(data), size)] if size else [data]
        pieces = pieces or [b""]
        out = []
        for index, piece in enumerate(pieces):
            opcode = frames.OP_BINARY if index == 0 else frames.OP_CONT
            frame = frames.Frame(opcode, piece, fin=index == len(pieces) - 1)
            out.append(self.extension.encode(frame))
        bits = "".join("1" if frame.rsv1 else "0" for frame in out)
        return bits + " " + ",".join(frame.data.hex() for frame in out)

    def decode(self, parts):
        data = b""
        for index, part in enumerate(parts):
            opcode = frames.OP_BINARY if index == 0 else frames.OP_CONT
            frame = frames.Frame(opcode, part, fin=index == len(parts) - 1, rsv1=index == 0)
            decoded = self.extension.decode(frame, max_size=None)
            if decoded.rsv1:
                raise ValueError("RSV1 left set")
            data += decoded.data
        return data


def main():
    peer = Peer()
    for line in sys.stdin:
        command, _, arg = line.rstrip("\n").partition(" ")
        try:
            answer = peer.run(command, arg)
        except Exception as error:  # reported to the test, which fails on it
            answer = f"ERR {type(error).__name__}: {error}"
        sys.stdout.write(answer + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
