#!/usr/bin/env python3
"""The resident memory a `kestrum serve` takes for connections that never log in.

Run by hand, never by CI:

    bench/load/waiting_connections_memory.py KESTRUM [KESTRUM ...] [--runs 3]
        [--silent 3000] [--half-header 500] [--partial 500]
        [--announced 60000] [--partial-bytes 10] [--settle-seconds 30]

Each KESTRUM is a program (a build of the server); with several, the runs take them in
turn (run 1 of each, then run 2 of each, ...), so that their figures are measured side by
side on the same machine minutes apart. A run makes a data root in a temporary folder
(`init`), stores one OpenNap listener on a free loopback port with room for every
connection and a login timeout far beyond the run, starts `serve` and waits until its
resident size (VmRSS of /proc/<pid>/status) has settled. Then it opens the connections
and holds them, none of which ever completes a first frame:

    silent       connect and send nothing;
    half-header  send two bytes of a frame header;
    partial      send a login header (type 2) announcing `announced` payload bytes, and
                 `partial-bytes` of that payload.

Once the server holds every connection (its socket descriptors counted in /proc/<pid>/fd)
and its resident size has settled again, it reads VmRSS, then closes the connections and
stops the server. Each run prints the size before and with the connections held and the
growth; the end prints each program's growth over its runs (median, minimum, maximum).
The script raises its own descriptor limit (and so the server's) to the hard limit.
"""

import argparse
import os
import resource
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from served_kestrum import start_serving  # noqa: E402


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS for %d" % pid)


def socket_count(pid):
    count = 0
    for name in os.listdir("/proc/%d/fd" % pid):
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, name)).startswith("socket:"):
                count += 1
        except OSError:
            pass
    return count


def settled_rss(pid, seconds):
    """VmRSS once three looks half a second apart agree within 64 KiB (the last look after
    `seconds` whatever they say)."""
    deadline = time.monotonic() + seconds
    looks = [rss_kib(pid)]
    while time.monotonic() < deadline:
        time.sleep(0.5)
        looks.append(rss_kib(pid))
        last = looks[-3:]
        if len(last) == 3 and max(last) - min(last) <= 64:
            break
    return looks[-1]


def open_connections(port, args):
    """The held connections, each having sent its part of a first frame."""
    login_header = struct.pack("<HH", args.announced, 2)
    parts = ([b""] * args.silent + [login_header[:2]] * args.half_header +
             [login_header + b"x" * args.partial_bytes] * args.partial)
    held = []
    for part in parts:
        sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        if part:
            sock.sendall(part)
        held.append(sock)
    return held


def one_run(program, args):
    scratch = tempfile.mkdtemp(prefix="kestrum-waiting-")
    err = open(os.path.join(scratch, "server.err"), "w+b")
    server = None
    held = []
    measured = False
    total = args.silent + args.half_header + args.partial
    try:
        # A login timeout of an hour: no connection of the run is ended for its silence.
        server, port = start_serving(program, scratch, err, total + 100, 3600000, 65535)
        before = settled_rss(server.pid, args.settle_seconds)
        sockets_before = socket_count(server.pid)

        held = open_connections(port, args)
        deadline = time.monotonic() + 60
        while socket_count(server.pid) < sockets_before + total:
            if time.monotonic() > deadline or server.poll() is not None:
                sys.exit("the server holds %d of %d connections (see %s)"
                         % (socket_count(server.pid) - sockets_before, total, err.name))
            time.sleep(0.2)
        after = settled_rss(server.pid, args.settle_seconds)
        if server.poll() is not None:
            sys.exit("the server ended during the run (see %s)" % err.name)
        measured = True
        return before, after
    finally:
        for sock in held:
            sock.close()
        if server is not None and server.poll() is None:
            server.send_signal(signal.SIGINT)
            try:
                server.wait(timeout=60)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
        err.close()
        # A failed run keeps the server's standard error for reading.
        if measured:
            shutil.rmtree(scratch, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("programs", nargs="+", metavar="KESTRUM")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--silent", type=int, default=3000)
    parser.add_argument("--half-header", type=int, default=500)
    parser.add_argument("--partial", type=int, default=500)
    parser.add_argument("--announced", type=int, default=60000)
    parser.add_argument("--partial-bytes", type=int, default=10)
    parser.add_argument("--settle-seconds", type=float, default=30)
    args = parser.parse_args()
    if not 0 < args.announced <= 65535 or args.partial_bytes >= args.announced:
        sys.exit("--announced must be 1..65535 and above --partial-bytes")

    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    total = args.silent + args.half_header + args.partial
    print("connections: %d silent, %d half a header, %d announcing %d bytes and sending %d "
          "(%d in all)" % (args.silent, args.half_header, args.partial, args.announced,
                           args.partial_bytes, total))
    growth = {program: [] for program in args.programs}
    for run in range(1, args.runs + 1):
        for program in args.programs:
            before, after = one_run(program, args)
            growth[program].append((after - before) / 1024.0)
            print("run %d %s: VmRSS %.1f MiB before, %.1f MiB held, growth %.1f MiB"
                  % (run, program, before / 1024.0, after / 1024.0, growth[program][-1]),
                  flush=True)
    for program, figures in growth.items():
        print("%s: growth median %.1f MiB (min %.1f, max %.1f, %d runs), %.1f KiB per connection"
              % (program, statistics.median(figures), min(figures), max(figures), len(figures),
                 statistics.median(figures) * 1024.0 / total))


if __name__ == "__main__":
    main()
