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
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from nap_frames import frame, read_frame  # noqa: E402


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def store_settings(database, port, sessions, login_timeout_ms):
    listeners = '{"endpoints":[{"address":"127.0.0.1","port":%d}]}' % port
    runtime = (
        '{"serverFqdn":"load.example","maxSessions":%d,"maxPayload":8192,'
        '"loginTimeoutMillis":%d,"protocolLocale":"en","allowUnregistered":true,'
        '"commonPassword":{"mode":"disabled"},"unregisteredLevel":1,'
        '"announcementEnabled":false,"reconnectCooldownEnabled":false}' % (sessions, login_timeout_ms)
    )
    identity = '{"serverId":"7d444840-9dc0-11d1-b245-5ffdce74fad2"}'
    with sqlite3.connect(database) as db:
        for section, value in (("open_nap_listeners", listeners), ("open_nap_runtime", runtime),
                               ("server_identity", identity)):
            db.execute("INSERT INTO app_settings (section, revision, json_value, updated_at, "
                       "updated_by) VALUES (?, 1, ?, '2026-01-01T00:00:00.000Z', 'load')",
                       (section, value))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("kestrum")
    parser.add_argument("--clients", type=int, default=1000)
    parser.add_argument("--login-timeout-ms", type=int, default=60000)
    args = parser.parse_args()

    scratch = tempfile.mkdtemp(prefix="kestrum-shutdown-")
    root = os.path.join(scratch, "root")
    err = open(os.path.join(scratch, "server.err"), "w+b")
    server = None
    try:
        subprocess.run([args.kestrum, "init", "--data-dir", root], check=True,
                       stdout=subprocess.DEVNULL, stderr=err)
        port = free_port()
        store_settings(os.path.join(root, "main.sqlite"), port, args.clients + 100,
                       args.login_timeout_ms)
        server = subprocess.Popen([args.kestrum, "serve", "--data-root", root, "--admin-bind",
                                   "127.0.0.1:0"], stdout=subprocess.DEVNULL, stderr=err)
        deadline = time.monotonic() + 60
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline or server.poll() is not None:
                    sys.exit("the server did not start listening (see %s)" % err.name)
                time.sleep(0.1)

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
