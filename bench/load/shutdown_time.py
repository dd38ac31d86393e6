#!/usr/bin/env python3
"""The time from SIGTERM to exit of a `kestrum serve` holding N idle logged-in clients.

Run by hand, never by CI:

    taskset -c A,B bench/load/shutdown_time.py KESTRUM [--clients N] [--login-timeout-ms M]

KESTRUM is the program; the server inherits the script's CPU affinity (so `taskset`
confines both). The script makes a data root in a temporary folder (`init`), stores the
settings of one OpenNap listener on a free loopback port with room for the clients, starts
`serve`, logs N unregistered clients in (each waits for its acknowledgement, message 3),
leaves them idle for a second, sends SIGTERM and prints the time to the server's exit with
its exit status. The folder is removed at the end.
"""

import argparse
import os
import shutil
import signal
import socket
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from nap_frames import frame, read_frame  # noqa: E402
from served_kestrum import start_serving  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("kestrum")
    parser.add_argument("--clients", type=int, default=1000)
    parser.add_argument("--login-timeout-ms", type=int, default=60000)
    args = parser.parse_args()

    scratch = tempfile.mkdtemp(prefix="kestrum-shutdown-")
    err = open(os.path.join(scratch, "server.err"), "w+b")
    server = None
    try:
        server, port = start_serving(args.kestrum, scratch, err, args.clients + 100,
                                     args.login_timeout_ms)

        clients = []
        for n in range(args.clients):
            sock = socket.create_connection(("127.0.0.1", port), timeout=30)
            sock.sendall(frame(2, 'idle%d pass%d 0 "load 1.0" 3' % (n, n)))
            clients.append(sock)
        accepted = sum(1 for sock in clients if (read_frame(sock) or (None,))[0] == 3)
        time.sleep(1)

        sent = time.monotonic()
        server.send_signal(signal.SIGTERM)
        status = server.wait()
        took = time.monotonic() - sent
        print("end: SIGTERM with %d idle clients logged in (of %d), exit status %d after %.3f s"
              % (accepted, args.clients, status, took))
        for sock in clients:
            sock.close()
    finally:
        if server is not None and server.poll() is None:
            server.kill()
            server.wait()
        err.close()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
