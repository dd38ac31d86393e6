#!/usr/bin/env python3
"""Private messages on a server while many of its users' searches wait on a linked server
that stopped answering. Run by hand, holding the measuring lock:

  bench/measure python3 bench/load/stalled_search_rtt.py KESTRUM_LOAD KESTRUM [SEARCHERS PAIRS ROUNDS]

KESTRUM_LOAD is bench/load's kestrum_load, whose mode serve starts two linked servers (a,
the first, and b, which dials it), KESTRUM the server program (an optimised build; a build
of another commit compares the two). SEARCHERS (default 200) users and PAIRS (default 100)
pairs log in on a. Then two phases:
  1. b running: every searcher sends one search that a's own files cannot answer, so it
     goes to b, which ends it at once;
  2. b stopped (SIGSTOP, continued whatever happens): the same searches, which now wait
     on b (until a sees b stalled or the search's deadline passes).
In each phase, once the searches are out, every pair exchanges ROUNDS (default 100)
private messages, one in flight and INTERVAL_MS (default 50) apart, the pairs' rounds
spread over that interval, so that the script's own turns add little to a round trip: a side sends, the other sends it back, and the
sender times the round trip; and every searcher asks its own whois once, timed to its
answer (while its search waits). Each phase prints the round trips' median, p99 and maximum in
milliseconds, and the searchers' whois answers (how many came within WAIT_SECONDS, default
30, and their median and p99). Environment: SERVE_CORES (default "11-12/13-14", a/b),
LOAD_CORES (default 9-10, where this script runs), SETTLE_SECONDS (default 2, between the
last login and the first phase).
"""

import asyncio
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import time

LOGIN = 2
LOGIN_ACK = 3
SEARCH = 200
SEARCH_END = 202
PRIVATE = 205
WHOIS = 603
WHOIS_ANSWER = 604


def frame(kind, payload):
    data = payload.encode()
    return struct.pack("<HH", len(data), kind) + data


class Client:
    """One connection: frames it reads go to the queue of their type."""

    def __init__(self, nick):
        self.nick = nick
        self.queues = {}

    def queue(self, kind):
        return self.queues.setdefault(kind, asyncio.Queue())

    async def open(self, port):
        self.reader, self.writer = await asyncio.open_connection("127.0.0.1", port)
        self.writer.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.writer.write(frame(LOGIN, '%s x 0 "stalled search bench" 3' % self.nick))
        header = await self.reader.readexactly(4)
        length, kind = struct.unpack("<HH", header)
        await self.reader.readexactly(length)
        if kind != LOGIN_ACK:
            raise RuntimeError("%s: login answered %d" % (self.nick, kind))
        self.task = asyncio.ensure_future(self.read())

    async def read(self):
        try:
            while True:
                length, kind = struct.unpack("<HH", await self.reader.readexactly(4))
                body = await self.reader.readexactly(length)
                if kind in (PRIVATE, SEARCH_END, WHOIS_ANSWER):
                    self.queue(kind).put_nowait(body)
        except (asyncio.IncompleteReadError, ConnectionError):
            pass

    def send(self, kind, payload):
        self.writer.write(frame(kind, payload))


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))] if ordered else float("nan")


async def pair_round_trips(first, second, rounds, interval, offset, into):
    async def echo():
        for _ in range(rounds):
            body = await second.queue(PRIVATE).get()
            second.send(PRIVATE, "%s %s" % (first.nick, body.decode().split(" ", 1)[1]))

    echoing = asyncio.ensure_future(echo())
    await asyncio.sleep(offset)
    for n in range(rounds):
        sent = time.perf_counter()
        first.send(PRIVATE, "%s round%d" % (second.nick, n))
        await first.queue(PRIVATE).get()
        into.append((time.perf_counter() - sent) * 1000)
        await asyncio.sleep(interval)
    await echoing


async def timed_whois(client, wait, into):
    sent = time.perf_counter()
    client.send(WHOIS, client.nick)
    try:
        await asyncio.wait_for(client.queue(WHOIS_ANSWER).get(), wait)
        into.append((time.perf_counter() - sent) * 1000)
    except asyncio.TimeoutError:
        pass


async def phase(name, searchers, pairs, rounds, wait, interval):
    for client in searchers:
        client.send(SEARCH, 'FILENAME CONTAINS "nowherefound"')
    await asyncio.sleep(0.5)
    trips, whois = [], []
    started = time.perf_counter()
    # The pairs start spread over one interval, so that their rounds do not come together.
    await asyncio.gather(*(pair_round_trips(a, b, rounds, interval, interval * i / len(pairs), trips)
                           for i, (a, b) in enumerate(pairs)),
                         *(timed_whois(client, wait, whois) for client in searchers))
    spent = time.perf_counter() - started
    print("%s: messages round trip p50=%.3f ms p99=%.3f ms max=%.3f ms (%d in %.1f s); "
          "searchers' whois %d of %d within %d s, p50=%.3f ms p99=%.3f ms"
          % (name, percentile(trips, 0.5), percentile(trips, 0.99), max(trips), len(trips),
             spent, len(whois), len(searchers), wait, percentile(whois, 0.5),
             percentile(whois, 0.99)), flush=True)


async def searches_ended(searchers, limit):
    async def ended(client):
        await client.queue(SEARCH_END).get()
    await asyncio.wait_for(asyncio.gather(*(ended(c) for c in searchers)), limit)


async def main(port, linked_pid, searcher_count, pair_count, rounds, wait, interval):
    searchers = [Client("seek%04d" % i) for i in range(searcher_count)]
    talkers = [Client("talk%04d" % i) for i in range(2 * pair_count)]
    for client in searchers + talkers:
        await client.open(port)
    pairs = list(zip(talkers[0::2], talkers[1::2]))
    await asyncio.sleep(float(os.environ.get("SETTLE_SECONDS", "2")))
    await phase("b running", searchers, pairs, rounds, wait, interval)
    await searches_ended(searchers, 60)
    os.kill(linked_pid, signal.SIGSTOP)
    try:
        await phase("b stopped", searchers, pairs, rounds, wait, interval)
    finally:
        os.kill(linked_pid, signal.SIGCONT)
    await searches_ended(searchers, 120)


def run():
    if len(sys.argv) not in (3, 6):
        sys.exit(__doc__)
    load_tool, kestrum = sys.argv[1], sys.argv[2]
    searchers, pairs, rounds = (int(v) for v in sys.argv[3:6]) if len(sys.argv) == 6 else (200, 100, 100)
    wait = int(os.environ.get("WAIT_SECONDS", "30"))
    interval = int(os.environ.get("INTERVAL_MS", "50")) / 1000
    load_cores = os.environ.get("LOAD_CORES", "9-10")
    serve_cores = os.environ.get("SERVE_CORES", "11-12/13-14")
    cores = set()
    for part in load_cores.split(","):
        low, _, high = part.partition("-")
        cores.update(range(int(low), int(high or low) + 1))
    os.sched_setaffinity(0, cores)
    serving = subprocess.Popen(
        [load_tool, "--mode", "serve", "--linked", "on", "--connections",
         str(searchers + 2 * pairs), "--serve", kestrum, "--serve-cores", serve_cores],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    linked_pid = None
    try:
        for line in serving.stdout:
            if line.startswith("serving "):
                port = int(re.search(r" port=(\d+)", line).group(1))
                linked_pid = int(re.search(r"linked_pid=(\d+)", line).group(1))
                break
        else:
            sys.exit("the servers did not start")
        asyncio.run(main(port, linked_pid, searchers, pairs, rounds, wait, interval))
    finally:
        if linked_pid is not None:
            os.kill(linked_pid, signal.SIGCONT)
        serving.stdin.close()
        serving.wait()


if __name__ == "__main__":
    run()
