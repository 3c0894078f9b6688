"""python3-hpack's encoding and decoding time for the HPACK benchmark: the header lists of one
session (one list per line of the file, fields "<name hex>:<value hex>" separated by tabs) are
encoded by a new Encoder and the blocks decoded by a new Decoder, pass after pass. Prints the
seconds one pass of each takes (the median of the passes).

Usage: hpack_python.py LISTS_FILE
"""
import statistics
import sys
import time

from hpack import Decoder, Encoder

PASSES = 25

lists = []
with open(sys.argv[1]) as source:
    for line in source:
        fields = [field.split(":") for field in line.rstrip("\n").split("\t")]
        lists.append([(bytes.fromhex(n), bytes.fromhex(v)) for n, v in fields])

blocks = []
encode_times = []
for _ in range(PASSES):
    start = time.perf_counter()
    encoder = Encoder()
    blocks = [encoder.encode(headers) for headers in lists]
    encode_times.append(time.perf_counter() - start)

decode_times = []
for _ in range(PASSES):
    start = time.perf_counter()
    decoder = Decoder()
    for block in blocks:
        decoder.decode(block, raw=True)
    decode_times.append(time.perf_counter() - start)

print("%.9f %.9f" % (statistics.median(encode_times), statistics.median(decode_times)))
