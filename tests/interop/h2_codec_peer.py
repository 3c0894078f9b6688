"""HPACK blocks and HTTP/2 frames made and read by python3-hpack and python3-hyperframe, for the
interop tests.

One request per line on standard input, fields separated by tabs; one answer line each, "OK"
and the result fields, or "ERR <text>". Names, values, blocks and frames travel in hex. A field
list is a run of fields "<name hex>:<value hex>", with ":N" added for a never-indexed field.
Coders are kept by connection name for the whole run.

  ENC <conn> <huffman 0|1> <field>...   hpack's Encoder      -> OK <block hex>
  ENCSIZE <conn> <size>                 the Encoder's table size (announced in its next block)
  DEC <conn> <block hex>                hpack's Decoder      -> OK <field>...
  DECTABLE <conn>                       -> OK <size used> <maximum>
  BUILD <key=value>...                  hyperframe builds    -> OK <frame hex>
  PARSE <frame hex>                     hyperframe parses    -> OK <key=value>...

BUILD keys: type (DATA, HEADERS, ...), stream, flags (comma list), data (hex), pad,
depends_on, weight, exclusive, error_code, settings (id:value comma list), promised, opaque
(hex), last_stream, debug (hex), increment. PARSE answers the same keys for what it read.
"""
import sys

from hpack import Decoder, Encoder, HeaderTuple, NeverIndexedHeaderTuple
from hyperframe import frame as hf

TYPES = {
    "DATA": hf.DataFrame, "HEADERS": hf.HeadersFrame, "PRIORITY": hf.PriorityFrame,
    "RST_STREAM": hf.RstStreamFrame, "SETTINGS": hf.SettingsFrame,
    "PUSH_PROMISE": hf.PushPromiseFrame, "PING": hf.PingFrame, "GOAWAY": hf.GoAwayFrame,
    "WINDOW_UPDATE": hf.WindowUpdateFrame, "CONTINUATION": hf.ContinuationFrame,
}
NAMES = {cls: name for name, cls in TYPES.items()}

encoders = {}
decoders = {}


def fields_in(items):
    out = []
    for item in items:
        parts = item.split(":")
        name, value = bytes.fromhex(parts[0]), bytes.fromhex(parts[1])
        never = len(parts) > 2 and parts[2] == "N"
        out.append(NeverIndexedHeaderTuple(name, value) if never else HeaderTuple(name, value))
    return out


def fields_out(headers):
    out = []
    for field in headers:
        text = field[0].hex() + ":" + field[1].hex()
        if isinstance(field, NeverIndexedHeaderTuple):
            text += ":N"
        out.append(text)
    return out


def build(args):
    keys = dict(arg.split("=", 1) for arg in args)
    cls = TYPES[keys["type"]]
    stream = int(keys.get("stream", "0"))
    f = cls(stream)
    for flag in filter(None, keys.get("flags", "").split(",")):
        f.flags.add(flag)
    if "data" in keys:
        f.data = bytes.fromhex(keys["data"])
    if "pad" in keys:
        f.pad_length = int(keys["pad"])
    if "depends_on" in keys:
        f.depends_on = int(keys["depends_on"])
        f.stream_weight = int(keys["weight"])
        f.exclusive = keys.get("exclusive") == "1"
    if "error_code" in keys:
        f.error_code = int(keys["error_code"])
    if "settings" in keys:
        for entry in filter(None, keys["settings"].split(",")):
            ident, value = entry.split(":")
            f.settings[int(ident)] = int(value)
    if "promised" in keys:
        f.promised_stream_id = int(keys["promised"])
    if "opaque" in keys:
        f.opaque_data = bytes.fromhex(keys["opaque"])
    if "last_stream" in keys:
        f.last_stream_id = int(keys["last_stream"])
    if "debug" in keys:
        f.additional_data = bytes.fromhex(keys["debug"])
    if "increment" in keys:
        f.window_increment = int(keys["increment"])
    return [f.serialize().hex()]


def parse(hex_frame):
    raw = bytes.fromhex(hex_frame)
    f, length = hf.Frame.parse_frame_header(memoryview(raw[:9]))
    body = raw[9:]
    if length != len(body):
        raise ValueError("length %d, %d octets follow" % (length, len(body)))
    f.parse_body(memoryview(body))
    out = ["type=" + NAMES[type(f)], "stream=%d" % f.stream_id,
           "flags=" + ",".join(sorted(f.flags))]
    for attr, key in (("pad_length", "pad"), ("depends_on", "depends_on"),
                      ("stream_weight", "weight"), ("error_code", "error_code"),
                      ("promised_stream_id", "promised"), ("last_stream_id", "last_stream"),
                      ("window_increment", "increment")):
        if hasattr(f, attr):
            out.append("%s=%d" % (key, getattr(f, attr)))
    if hasattr(f, "exclusive"):
        out.append("exclusive=%d" % int(f.exclusive))
    if hasattr(f, "data"):
        out.append("data=" + bytes(f.data).hex())
    if hasattr(f, "opaque_data"):
        out.append("opaque=" + bytes(f.opaque_data).hex())
    if hasattr(f, "additional_data"):
        out.append("debug=" + bytes(f.additional_data).hex())
    if isinstance(f, hf.SettingsFrame):
        out.append("settings=" + ",".join("%d:%d" % kv for kv in sorted(f.settings.items())))
    return out


def answer(fields):
    command = fields[0]
    if command == "ENC":
        encoder = encoders.setdefault(fields[1], Encoder())
        return [encoder.encode(fields_in(fields[3:]), huffman=fields[2] == "1").hex()]
    if command == "ENCSIZE":
        encoders.setdefault(fields[1], Encoder()).header_table_size = int(fields[2])
        return []
    if command == "DEC":
        decoder = decoders.setdefault(fields[1], Decoder())
        return fields_out(decoder.decode(bytes.fromhex(fields[2]), raw=True))
    if command == "DECTABLE":
        table = decoders.setdefault(fields[1], Decoder()).header_table
        return [str(table._current_size), str(table.maxsize)]
    if command == "BUILD":
        return build(fields[1:])
    if command == "PARSE":
        return parse(fields[1])
    raise ValueError("unknown command " + command)


for line in sys.stdin:
    request = line.rstrip("\n").split("\t")
    try:
        result = ["OK"] + answer(request)
    except Exception as error:  # every failure is an answer of its own
        result = ["ERR", type(error).__name__ + ": " + str(error).replace("\t", " ")]
    print("\t".join(result), flush=True)
