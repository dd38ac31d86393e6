"""The client frames the load scripts speak: a little-endian length and type, then the payload."""

import struct


def frame(kind, payload):
    data = payload.encode()
    return struct.pack("<HH", len(data), kind) + data


def read_frame(sock):
    """The next frame's (type, payload bytes), or None when the server closed first."""
    header = b""
    while len(header) < 4:
        more = sock.recv(4 - len(header))
        if not more:
            return None
        header += more
    length, kind = struct.unpack("<HH", header)
    body = b""
    while len(body) < length:
        more = sock.recv(length - len(body))
        if not more:
            return None
        body += more
    return kind, body
