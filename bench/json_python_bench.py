#!/usr/bin/python3
"""Times python's json.loads and json.dumps (compact separators) on the document in the file
named by the first argument; prints the median milliseconds of each over the runs."""

import json
import statistics
import sys
import time


def median_ms(step, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        step()
        times.append((time.perf_counter() - start) * 1000.0)
    return statistics.median(times)


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        text = f.read()
    doc = json.loads(text)
    loads = median_ms(lambda: json.loads(text), 30)
    dumps = median_ms(lambda: json.dumps(doc, separators=(",", ":")), 30)
    print(f"{loads:.3f} {dumps:.3f}")


if __name__ == "__main__":
    main()
