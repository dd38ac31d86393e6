#!/usr/bin/env python3
"""A mail relay on loopback for the end-to-end tests: accepts every message without
authentication or TLS and writes each one, as it arrives, into <folder>/mail-<n>.txt as
"To: <recipients>", "Subject: <subject>", an empty line and the decoded text body, its
lines ending in a line feed.

Usage: smtp_sink.py <port> <folder>; says "smtp sink listening" on standard error once
it accepts connections, and runs until it is ended by a signal.
"""
import email
import email.policy
import os
import signal
import sys

# Debian's python3-aiosmtpd lives beside the system interpreter.
DEBIAN_PACKAGES = '/usr/lib/python3/dist-packages'
try:
    import aiosmtpd  # noqa: F401
except ImportError:
    sys.path.append(DEBIAN_PACKAGES)
from aiosmtpd.controller import Controller


class Keep:
    def __init__(self, folder):
        self.folder = folder
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        message = email.message_from_bytes(envelope.content, policy=email.policy.default)
        self.count += 1
        path = os.path.join(self.folder, f'mail-{self.count}.txt')
        text = (f"To: {', '.join(envelope.rcpt_tos)}\nSubject: {message['Subject']}\n\n"
                f"{message.get_content()}").replace('\r\n', '\n')
        # Written whole, then renamed, so a reader never sees half a mail.
        with open(path + '.part', 'w', encoding='utf-8') as f:
            f.write(text)
        os.rename(path + '.part', path)
        return '250 OK'


def main():
    port, folder = int(sys.argv[1]), sys.argv[2]
    controller = Controller(Keep(folder), hostname='127.0.0.1', port=port)
    controller.start()
    print('smtp sink listening', file=sys.stderr, flush=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        signal.pause()
    finally:
        controller.stop()


if __name__ == '__main__':
    main()
