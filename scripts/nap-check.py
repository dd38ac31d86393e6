#!/usr/bin/env python3
import argparse, socket, struct, sys
p = argparse.ArgumentParser(description="Logs in to an OpenNap server and prints what comes back.")
p.add_argument("-p", "--port", type=int, default=8888, help="the server's client port (8888)")
p.add_argument("-w", "--wait", type=float, default=2, help="seconds of silence before it ends (2)")
p.add_argument("--whois", metavar="NICK", action="append", default=[], help="ask about NICK")
p.add_argument("nick")
p.add_argument("password")
p.add_argument("messages", nargs="*", help='private messages, "<to> <text>" each')
a = p.parse_args()
s = socket.create_connection(("127.0.0.1", a.port))
got = b""

def send(kind, text):
    s.sendall(struct.pack("<HH", len(text.encode()), kind) + text.encode())

def show(silence):  # prints each frame until the server is silent that long; False once closed
    global got
    s.settimeout(silence)
    while True:
        while len(got) >= 4 and len(got) >= 4 + struct.unpack("<H", got[:2])[0]:
            size, kind = struct.unpack("<HH", got[:4])
            print(kind, got[4:4 + size].decode("cp932", "replace"), flush=True)
            got = got[4 + size:]
        try:
            data = s.recv(65536)
        except TimeoutError:
            return True
        if not data:
            return False
        got += data

send(2, f'{a.nick} {a.password} 6699 "nap-check 1" 0')
# The login's answer and greeting first.
if not show(1):
    sys.exit()
for nick in a.whois:
    send(603, nick)
for message in a.messages:
    send(205, message)
show(a.wait)
