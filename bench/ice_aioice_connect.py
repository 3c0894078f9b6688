"""aioice's own connect time on loopback, for the ICE benchmark: two aioice agents (one
controlling) gather their host candidates on 127.0.0.1, exchange them with their credentials and
connect. Prints one line per run: the seconds from the start of gathering until both connect()
calls have returned.

Usage: ice_aioice_connect.py RUNS
"""
import asyncio
import sys
import time

from aioice import Connection, ice

ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]


async def once():
    start = time.perf_counter()
    a = Connection(ice_controlling=True, use_ipv6=False)
    b = Connection(ice_controlling=False, use_ipv6=False)
    await asyncio.gather(a.gather_candidates(), b.gather_candidates())
    for candidate in b.local_candidates:
        await a.add_remote_candidate(candidate)
    for candidate in a.local_candidates:
        await b.add_remote_candidate(candidate)
    a.remote_username, a.remote_password = b.local_username, b.local_password
    b.remote_username, b.remote_password = a.local_username, a.local_password
    await asyncio.gather(a.connect(), b.connect())
    elapsed = time.perf_counter() - start
    await asyncio.gather(a.close(), b.close())
    return elapsed


async def main(runs):
    for _ in range(runs):
        print("%.9f" % await once(), flush=True)


asyncio.run(main(int(sys.argv[1])))
