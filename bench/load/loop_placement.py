#!/usr/bin/env python3
"""Which event loop each client of a split load landed on, read from outside the server.

Run beside bench/load/scaling_table.sh (on a core of its own): it watches for the load
programs (`fanout`, `pmpairs`), and once every program of a load has all its connections,
appends to OUT_FILE one block a load:

    == 21:31:09 fanout server=11795 loops(epoll fds)=[7, 42, 45, 48]
      prog0: members per loop {0: 99, 1: 108, 2: 83, 3: 110} sender on loop 2
      ...
      all: per loop {0: 401, 1: 401, 2: 401, 3: 401}

for a fan-out (each program's members per loop and its sender's loop), or each program's
sessions per loop and how many of its pairs have both ends on one loop, with the count of
each pair of loops, for private messages. The server is whoever listens on PORT; each of
its epoll instances that holds client sockets is taken for one loop, numbered in the order
of their descriptors. A client is matched to its server socket by its local port, and a
program's clients are taken in the order of their descriptors, which is the order they
connected in (a fan-out's sender connects last, a private-message pair is two neighbours).

    loop_placement.py PORT OUT_FILE [PROGRAMS]   (PROGRAMS: the load's programs, 4; ends when killed)
"""
import collections
import os
import sys
import time

PROGRAMS = {'fanout': 401, 'pmpairs': 500}  # connections of one program at the table's sizes


def tcp_sockets():
    """inode -> (local port, remote port, state) of every IPv4 TCP socket."""
    table = {}
    with open('/proc/net/tcp') as lines:
        next(lines)
        for line in lines:
            fields = line.split()
            table[int(fields[9])] = (int(fields[1].split(':')[1], 16),
                                     int(fields[2].split(':')[1], 16), fields[3])
    return table


def socket_descriptors(pid):
    """(descriptor, inode) of each socket of `pid`, by descriptor."""
    found = []
    for fd in os.listdir(f'/proc/{pid}/fd'):
        try:
            target = os.readlink(f'/proc/{pid}/fd/{fd}')
        except OSError:
            continue
        if target.startswith('socket:['):
            found.append((int(fd), int(target[8:-1])))
    return sorted(found)


def listener_pid(table, port):
    listening = {inode for inode, (local, _, state) in table.items() if local == port and state == '0A'}
    for pid in filter(str.isdigit, os.listdir('/proc')):
        try:
            if any(inode in listening for _, inode in socket_descriptors(pid)):
                return int(pid)
        except OSError:
            continue
    return None


def epoll_sets(pid):
    """epoll descriptor -> the descriptors it watches."""
    sets = {}
    for fd in os.listdir(f'/proc/{pid}/fd'):
        try:
            if os.readlink(f'/proc/{pid}/fd/{fd}') != 'anon_inode:[eventpoll]':
                continue
            with open(f'/proc/{pid}/fdinfo/{fd}') as info:
                sets[int(fd)] = [int(line.split()[1]) for line in info if line.startswith('tfd:')]
        except OSError:
            continue
    return sets


def load_programs():
    found = []
    for pid in filter(str.isdigit, os.listdir('/proc')):
        try:
            with open(f'/proc/{pid}/comm') as comm:
                name = comm.read().strip()
        except OSError:
            continue
        if name in PROGRAMS:
            found.append((int(pid), name))
    return sorted(found)


def describe(port, programs, sockets):
    table = tcp_sockets()
    server = listener_pid(table, port)
    if server is None:
        return None
    port_of_descriptor = {fd: table[inode][1] for fd, inode in socket_descriptors(server)
                          if inode in table and table[inode][0] == port}
    sets = epoll_sets(server)
    loops = sorted(e for e, watched in sets.items() if any(fd in port_of_descriptor for fd in watched))
    loop_of_port = {port_of_descriptor[fd]: index for index, e in enumerate(loops)
                    for fd in sets[e] if fd in port_of_descriptor}
    lines = [f'== {time.strftime("%H:%M:%S")} {programs[0][1]} server={server} loops(epoll fds)={loops}']
    everyone = collections.Counter()
    for n, (pid, name) in enumerate(programs):
        placed = [loop_of_port.get(table.get(inode, (None,))[0], '?') for _, inode in sockets[pid]]
        everyone.update(placed)
        if name == 'fanout':
            members = collections.Counter(placed[:-1])
            lines.append(f'  prog{n}: members per loop {dict(sorted(members.items(), key=str))} '
                         f'sender on loop {placed[-1]}')
        else:
            pairs = collections.Counter()
            for i in range(0, len(placed) - 1, 2):
                a, b = sorted((placed[i], placed[i + 1]), key=str)
                pairs[f'{a}-{b}'] += 1
            same = sum(count for key, count in pairs.items() if key.split('-')[0] == key.split('-')[1])
            sessions = collections.Counter(placed)
            lines.append(f'  prog{n}: sessions per loop {dict(sorted(sessions.items(), key=str))} '
                         f'pairs same-loop {same} {dict(sorted(pairs.items()))}')
    lines.append(f'  all: per loop {dict(sorted(everyone.items(), key=str))}')
    return '\n'.join(lines)


def main():
    port = int(sys.argv[1])
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 4
    with open(sys.argv[2], 'a', buffering=1) as out:
        described = set()
        while True:
            programs = load_programs()
            key = tuple(pid for pid, _ in programs)
            if len(programs) < count or key in described:
                time.sleep(0.2)
                continue
            try:
                sockets = {pid: socket_descriptors(pid) for pid, _ in programs}
                if any(len(sockets[pid]) < PROGRAMS[name] for pid, name in programs):
                    time.sleep(0.2)
                    continue
                time.sleep(0.3)  # the server's side of the last connections
                text = describe(port, programs, sockets)
            except (OSError, StopIteration):
                time.sleep(0.2)
                continue
            if text:
                out.write(text + '\n')
                described.add(key)


if __name__ == '__main__':
    main()
