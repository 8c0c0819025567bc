#!/usr/bin/python3
"""An aioice ICE agent for interop tests, speaking the line protocol of nice_peer.c:
  aioice_peer.py controlling|controlled
writes "cred UFRAG PWD", "cand LINE"..., "gathered"; reads "cred", "cand"..., "go";
writes "ready", echoes every datagram, pings with "ping-from-nice" (every 250 ms until one comes
back, for lossy links) and writes "nice-echo-ok"."""

import asyncio
import sys

import aioice


async def read_lines(loop):
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    return reader


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


async def main():
    controlling = sys.argv[1] == "controlling"
    conn = aioice.Connection(ice_controlling=controlling, components=1, use_ipv4=True, use_ipv6=False)
    await conn.gather_candidates()
    say(f"cred {conn.local_username} {conn.local_password}")
    for c in conn.local_candidates:
        say("cand " + c.to_sdp())
    say("gathered")

    reader = await read_lines(asyncio.get_running_loop())
    while True:
        line = (await reader.readline()).decode().strip()
        if not line:
            return
        if line.startswith("cred "):
            _, conn.remote_username, conn.remote_password = line.split(" ", 2)
        elif line.startswith("cand "):
            await conn.add_remote_candidate(aioice.Candidate.from_sdp(line[5:]))
        elif line == "go":
            break
    await conn.add_remote_candidate(None)
    await conn.connect()
    say("ready")
    echoed = asyncio.Event()

    async def ping():
        while not echoed.is_set():
            await conn.send(b"ping-from-nice")
            try:
                await asyncio.wait_for(echoed.wait(), 0.25)
            except asyncio.TimeoutError:
                pass

    pinger = asyncio.ensure_future(ping())
    while True:
        data = await conn.recv()
        if data == b"ping-from-nice":
            if not echoed.is_set():
                echoed.set()
                say("nice-echo-ok")
        else:
            await conn.send(data)
    await pinger


asyncio.run(main())
