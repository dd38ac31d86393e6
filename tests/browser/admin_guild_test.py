#!/usr/bin/env python3
"""The guild page of a server with two real guild peers, in English and in Japanese: each
connected peer's row shows how many users it announced and how many files they share,
a peer whose session was ended shows why and by whom in words, not as a code, and a peer
whose server is stopped shows that it does not answer until it goes on.

Usage: admin_guild_test.py <kestrum binary> <artifacts folder>
"""
import json
import os
import signal
import time
import urllib.request

from harness import (WAIT_SECONDS, By, OpenNapClient, StaleElementReferenceException, fill, named_server, run,
                     texts)

NAMES = {'north': ('north.example', 'NorthConsole', '0f8fad5b-d9cb-469f-a165-70867728950a'),
         'south': ('south.example', 'SouthConsole', '0f8fad5b-d9cb-469f-a165-70867728950b'),
         'west': ('west.example', 'WestConsole', '0f8fad5b-d9cb-469f-a165-70867728950c')}
# One key per pair: north-south and north-west.
KEYS = {'south': '00112233445566778899aabbccddeeff', 'west': 'ffeeddccbbaa99887766554433221100'}


def named(kestrum, which):
    server = named_server(kestrum, which, NAMES[which])
    server.which = which
    return server


def call(server, method, path, body=None):
    """A call through the password-free loopback access: (status, parsed answer)."""
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(server.url(path), data=data, method=method,
                                     headers={'Content-Type': 'application/json', 'Origin': server.url('')})
    with urllib.request.urlopen(request, timeout=WAIT_SECONDS) as answer:
        text = answer.read().decode()
        return answer.status, json.loads(text) if text else None


def add_peer(server, peer, key):
    status, _ = call(server, 'POST', '/api/v1/admin/guild-peers', {
        'hostname': NAMES[peer.which][0], 'port': peer.open_nap_port, 'connectHost': '127.0.0.1',
        'enabled': True, 'key': key, 'autoReconnect': True, 'comment': peer.which})
    assert status == 201, status


def peer_status(server, hostname):
    _, listed = call(server, 'GET', '/api/v1/admin/guild-peers')
    for entry in listed['rows']:
        if entry['hostname'] == hostname:
            return entry['status']
    raise AssertionError(f'{hostname} is not listed: {listed}')


def until(what, check):
    deadline = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.2)
    raise AssertionError(f'never: {what}')


def share(client, name, size):
    client.send(100, f'"C:\\music\\{name}" 0123456789abcdef0123456789abcdef {size} 128 44100 300')


def row_cells(browser, hostname):
    """The texts of a peer's row, read again after a refresh of the list."""
    def cells(driver):
        driver.find_element(By.CSS_SELECTOR, 'main button[name=refresh]').click()
        try:
            found = driver.find_elements(By.CSS_SELECTOR, f'table.guild-peers tbody tr[data-id="{hostname}"] td')
            return [cell.text for cell in found] if len(found) > 5 else None
        except StaleElementReferenceException:  # redrawn meanwhile: look again
            return None
    return browser.wait.until(cells)


def shows(browser, hostname, expected):
    """Waits until the row of `hostname` says `expected` (a function of its cells)."""
    def check(driver):
        del driver
        cells = row_cells(browser, hostname)
        return cells if expected(cells) else None
    return browser.wait.until(check)


def test(kestrum, browser):
    north = named(kestrum, 'north')
    south = named(kestrum, 'south')
    west = named(kestrum, 'west')
    for server in (north, south, west):
        server.start()
    # The peers each side keeps; a guild that was not running starts with them at the
    # next start.
    add_peer(north, south, KEYS['south'])
    add_peer(north, west, KEYS['west'])
    add_peer(south, north, KEYS['south'])
    add_peer(west, north, KEYS['west'])
    for server in (south, west, north):
        server.stop()
    north.set_ui_locale('en')
    for server in (south, west, north):
        server.start(env={'KESTRUM_PEER_PING_SECONDS': '3'})
    for peer in ('south.example', 'west.example'):
        until(f'{peer} connected', lambda: peer_status(north, peer)['state'] == 'connected')

    ann = OpenNapClient(south.open_nap_port, 'ann')
    ben = OpenNapClient(south.open_nap_port, 'ben')
    cid = OpenNapClient(west.open_nap_port, 'cid')
    share(ben, 'one.mp3', 1000)
    share(ben, 'two.mp3', 2000)
    share(cid, 'three.mp3', 3000)
    until('the figures reach north', lambda: (peer_status(north, 'south.example')['users'],
                                               peer_status(north, 'south.example')['files'],
                                               peer_status(north, 'west.example')['users'],
                                               peer_status(north, 'west.example')['files']) == (2, 2, 1, 1))

    # Columns: host name, port, state, users, files, enabled, comment, actions.
    en = texts('en')
    browser.get(north.url('/admin/guild'))
    browser.text_in('main h1', en['views.guild'])
    connected = en['management.guild.state.connected']
    south_row = shows(browser, 'south.example', lambda cells: cells[2].startswith(connected))
    assert south_row[3:5] == ['2', '2'], south_row
    west_row = shows(browser, 'west.example', lambda cells: cells[2].startswith(connected))
    assert west_row[3:5] == ['1', '1'], west_row

    # West is turned off here: its row names why its session ended and who ended it.
    status, _ = call(north, 'PUT', '/api/v1/admin/guild-peers', {
        'hostname': 'west.example', 'port': west.open_nap_port, 'connectHost': '127.0.0.1',
        'enabled': False, 'autoReconnect': True, 'comment': 'west'})
    assert status == 200, status
    closed = fill(en['management.guild.lastClose'], reason=en['management.guild.reason.7'],
                  by=en['log.guild.by.local'])
    west_row = shows(browser, 'west.example', lambda cells: closed in cells[2])
    assert west_row[2].startswith(en['management.guild.state.disabled']), west_row
    assert west_row[3:5] == ['0', '0'], west_row
    ann.close()
    until('ann gone from north', lambda: peer_status(north, 'south.example')['users'] == 1)

    ja = texts('ja')
    north.set_ui_locale('ja')
    browser.get(north.url('/admin/guild'))
    browser.lang('ja')
    browser.text_in('main h1', ja['views.guild'])
    south_row = shows(browser, 'south.example',
                      lambda cells: cells[2].startswith(ja['management.guild.state.connected']))
    assert south_row[3:5] == ['1', '2'], south_row
    closed = fill(ja['management.guild.lastClose'], reason=ja['management.guild.reason.7'],
                  by=ja['log.guild.by.local'])
    west_row = shows(browser, 'west.example', lambda cells: closed in cells[2])
    assert west_row[2].startswith(ja['management.guild.state.disabled']), west_row

    # South stopped: its row says it does not answer while it is stopped, and connected
    # again once it goes on (north pings it after seconds of quiet here).
    os.kill(south.process.pid, signal.SIGSTOP)
    try:
        shows(browser, 'south.example', lambda cells: cells[2].startswith(ja['management.guild.state.stalled']))
    finally:
        os.kill(south.process.pid, signal.SIGCONT)
    shows(browser, 'south.example', lambda cells: cells[2].startswith(ja['management.guild.state.connected']))
    for client in (ben, cid):
        client.close()
    browser.check()


if __name__ == '__main__':
    run(test)
