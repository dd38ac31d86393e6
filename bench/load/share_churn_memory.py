#!/usr/bin/env python3
"""The memory of a `kestrum serve` that sessions keep joining, sharing a file and leaving.

Run by hand, never by CI:

    taskset -c A,B bench/load/share_churn_memory.py KESTRUM WAVES SESSIONS_PER_WAVE

KESTRUM is the program. The script makes a data root in a temporary folder (`init`),
stores the settings of one OpenNap listener on a free loopback port with room for a wave,
starts `serve`, and runs a warm-up wave and then WAVES waves: each logs SESSIONS_PER_WAVE
unregistered clients in, has each share one file (message 100, then a 214 whose answer
comes once the share was handled) and closes them all. After the warm-up and at five
points of the run it prints the server's VmRSS and the bytes its allocator has handed out
and not got back (glibc's malloc_stats, called in the server through gdb, which must be
installed). Sessions that left should cost nothing: the figures level off.
"""
import json
import os
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from nap_frames import frame, read_frame  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


ERR_LINES = []


def heap_in_use(pid):
    """The bytes glibc's allocator has handed out and not got back, all arenas (its own
    malloc_stats, called in the server through gdb, prints them on the server's stderr)."""
    before = len(ERR_LINES)
    subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "call (void)malloc_stats()"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    deadline = time.time() + 10
    while time.time() < deadline:
        lines = ERR_LINES[before:]
        for k, line in enumerate(lines):
            if line.startswith(b"Total (incl. mmap):") and k + 2 < len(lines):
                return int(lines[k + 2].split(b"=")[1])
        time.sleep(0.1)
    return -1


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


REFUSED = [0]


def one_wave(port, wave, count):
    socks = []
    for i in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(frame(2, f"w{wave}u{i} pw 0 \"churn 1.0\" 3"))
        socks.append((i, s))
    logged_in = []
    for i, s in socks:
        try:
            while True:
                got = read_frame(s)
                if got is None or got[0] in (3, 0):
                    break
            if got is not None and got[0] == 3:
                logged_in.append((i, s))
                continue
        except OSError:
            pass
        REFUSED[0] += 1
        s.close()
    for i, s in logged_in:
        s.sendall(frame(100, f"\"C:\\share\\w{wave}u{i}.mp3\" 0123456789abcdef0123456789abcdef "
                              f"4000000 128 44100 240"))
        s.sendall(frame(214, ""))  # its answer comes after the share was handled
    for _, s in logged_in:
        try:
            while True:
                got = read_frame(s)
                if got is None or got[0] == 214:
                    break
        except OSError:
            pass
    for _, s in logged_in:
        s.close()
    # The next wave waits until this one has left the server.
    time.sleep(0.3)


def main():
    binary, waves, per_wave = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    with tempfile.TemporaryDirectory(prefix="kestrum-churn-") as scratch:
        root = os.path.join(scratch, "root")
        subprocess.run([binary, "init", "--data-dir", root], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port = free_port()
        runtime = {"serverFqdn": "churn.example", "maxSessions": per_wave + 64,
                   "maxPayload": 8192, "loginTimeoutMillis": 60000, "protocolLocale": "en",
                   "allowUnregistered": True, "commonPassword": {"mode": "disabled"},
                   "unregisteredLevel": 1, "announcementEnabled": False,
                   "updateCheckEnabled": False, "reconnectCooldownEnabled": False,
                   "motd": "churn"}
        db = sqlite3.connect(os.path.join(root, "main.sqlite"))
        for section, value in (
                ("open_nap_listeners",
                 {"endpoints": [{"address": "127.0.0.1", "port": port}]}),
                ("open_nap_runtime", runtime),
                ("server_identity", {"serverId": "0f8fad5b-d9cb-469f-a165-70867728950e"})):
            db.execute("INSERT INTO app_settings (section, revision, json_value, updated_at, "
                       "updated_by) VALUES (?, 1, ?, '2026-01-01T00:00:00.000Z', 'churn')",
                       (section, json.dumps(value)))
        db.execute("UPDATE server_link_settings SET meta_ports = '' WHERE id = 1")
        db.commit()
        db.close()
        env = dict(os.environ, KESTRUM_UPNP_SSDP_TARGET="127.0.0.1:9")
        server = subprocess.Popen([binary, "serve", "--data-root", root, "--admin-bind",
                                   "127.0.0.1:0"], stderr=subprocess.PIPE,
                                  stdout=subprocess.DEVNULL, cwd=scratch, env=env)
        try:
            for line in server.stderr:
                if line.startswith(b"KESTRUM Server"):
                    break
            # Keep reading the server's lines, so its stderr never fills.
            threading.Thread(target=lambda: [ERR_LINES.append(l) for l in server.stderr],
                             daemon=True).start()
            one_wave(port, 0, per_wave)
            time.sleep(3)
            print(f"after warm-up wave ({per_wave} sessions): VmRSS {rss_kib(server.pid)} KiB, "
                  f"heap in use {heap_in_use(server.pid)} B", flush=True)
            started = time.time()
            for wave in range(1, waves + 1):
                one_wave(port, wave, per_wave)
                if wave % max(1, waves // 5) == 0 or wave == waves:
                    time.sleep(3)
                    print(f"after {wave * per_wave} more sessions shared and left: "
                          f"VmRSS {rss_kib(server.pid)} KiB, heap in use "
                          f"{heap_in_use(server.pid)} B", flush=True)
            print(f"{waves * per_wave} sessions in {time.time() - started:.1f} s, "
                  f"{REFUSED[0]} logins refused", flush=True)
        finally:
            server.send_signal(2)
            server.wait(timeout=60)


if __name__ == "__main__":
    main()
