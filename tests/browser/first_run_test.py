#!/usr/bin/env python3
"""A new operator's first run, as the README walks it: a fresh data root made by
`kestrum init`, served with the stored defaults (the OpenNap listener is moved off the
fixed default port at once, so tests can run side by side), where a client's login is
refused because only registered users may log in;
the administration page opened from this computer without any sign-in, Settings, then
Login, unregistered logins allowed and saved; the next login of the client gets in.

Usage: first_run_test.py <kestrum binary> <artifacts folder>
"""
import json
import socket
import urllib.request

from harness import WAIT_SECONDS, By, run, texts


def move_listener(server):
    """Moves the OpenNap listener to the server's free port, as its connection page
    would, from this computer without a password."""
    host = f'127.0.0.1:{server.admin_port}'
    headers = {'Host': host, 'Origin': f'http://{host}', 'Content-Type': 'application/json'}
    path = server.url('/api/v1/admin/settings/listener')
    with urllib.request.urlopen(urllib.request.Request(path, headers=headers), timeout=30) as r:
        page = json.loads(r.read())
    revision = page.pop('revision')
    page['endpoints'] = [{'address': '127.0.0.1', 'port': server.open_nap_port}]
    request = urllib.request.Request(path, data=json.dumps(page).encode(), method='PUT',
                                     headers={**headers, 'If-Match': f'"{revision}"'})
    with urllib.request.urlopen(request, timeout=30) as r:
        assert r.status == 200, r.status


def login_answer(port, nick, password, source='127.0.0.1'):
    """The type of the server's first answer to a login from `source` (3: logged in, 0:
    refused)."""
    with socket.create_connection(('127.0.0.1', port), timeout=WAIT_SECONDS,
                                  source_address=(source, 0)) as s:
        payload = f'{nick} {password} 6699 "first run 1" 0'.encode()
        s.sendall(len(payload).to_bytes(2, 'little') + (2).to_bytes(2, 'little') + payload)
        header = b''
        while len(header) < 4:
            chunk = s.recv(4 - len(header))
            if not chunk:
                raise AssertionError('the server closed the connection without an answer')
            header += chunk
        return int.from_bytes(header[2:4], 'little')


def test(kestrum, browser):
    server = kestrum(defaults=True)
    server.start()
    move_listener(server)
    ja = texts('ja')
    # From another loopback address: a refused address is held back for the rest of the
    # minute, which the login after the save would otherwise run into.
    assert login_answer(server.open_nap_port, 'alice', 'secret1', source='127.0.0.2') == 0

    browser.get(server.url('/'))
    browser.find('nav a[href="/admin/settings"]').click()
    browser.text_in('main h1', ja['settings.title'])
    browser.driver.find_element(By.LINK_TEXT, ja['settings.section.login']).click()
    switch = browser.find('input[name=allowUnregistered]')
    assert not switch.is_selected()
    switch.click()
    browser.find('form.settings-form button[type=submit]').click()
    browser.text_in('form.settings-form [role=status]', ja['settings.saved'])

    answer = login_answer(server.open_nap_port, 'alice', 'secret1')
    assert answer == 3, f'the login after the save was answered with type {answer}'


if __name__ == '__main__':
    run(test)
