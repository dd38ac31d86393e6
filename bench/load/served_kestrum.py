"""A `kestrum serve` for the load scripts: a data root of its own with one OpenNap listener
on a free loopback port, unregistered logins admitted, no reconnect cooldown."""

import os
import socket
import sqlite3
import subprocess
import sys
import time


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def store_settings(database, port, sessions, login_timeout_ms, max_payload):
    listeners = '{"endpoints":[{"address":"127.0.0.1","port":%d}]}' % port
    runtime = (
        '{"serverFqdn":"load.example","maxSessions":%d,"maxPayload":%d,'
        '"loginTimeoutMillis":%d,"protocolLocale":"en","allowUnregistered":true,'
        '"commonPassword":{"mode":"disabled"},"unregisteredLevel":1,'
        '"announcementEnabled":false,"reconnectCooldownEnabled":false}'
        % (sessions, max_payload, login_timeout_ms)
    )
    identity = '{"serverId":"7d444840-9dc0-11d1-b245-5ffdce74fad2"}'
    with sqlite3.connect(database) as db:
        for section, value in (("open_nap_listeners", listeners), ("open_nap_runtime", runtime),
                               ("server_identity", identity)):
            db.execute("INSERT INTO app_settings (section, revision, json_value, updated_at, "
                       "updated_by) VALUES (?, 1, ?, '2026-01-01T00:00:00.000Z', 'load')",
                       (section, value))


def start_serving(program, scratch, err, sessions, login_timeout_ms, max_payload=8192):
    """Makes the data root `scratch`/root (`init`, its standard error to the open file
    `err`), stores the settings and starts `serve` (its standard error to `err` too); the
    process and its port once the port takes connections. Exits the script when the server
    does not listen within a minute."""
    root = os.path.join(scratch, "root")
    subprocess.run([program, "init", "--data-dir", root], check=True,
                   stdout=subprocess.DEVNULL, stderr=err)
    port = free_port()
    store_settings(os.path.join(root, "main.sqlite"), port, sessions, login_timeout_ms,
                   max_payload)
    server = subprocess.Popen([program, "serve", "--data-root", root, "--admin-bind",
                               "127.0.0.1:0"], stdout=subprocess.DEVNULL, stderr=err)
    deadline = time.monotonic() + 60
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return server, port
        except OSError:
            if time.monotonic() > deadline or server.poll() is not None:
                if server.poll() is None:
                    server.kill()
                    server.wait()
                sys.exit("the server did not start listening (see %s)" % err.name)
            time.sleep(0.1)
