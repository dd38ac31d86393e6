#!/usr/bin/env python3
"""The import section, signed in through the page: an installation folder chosen with
the folder picker (the folder above it typed, the picker opened there, the folder
entered and chosen), scanned,
two targets chosen, the preview reviewed, the import run and its result shown; then
the same section in the other language.

Usage: admin_import_test.py <kestrum binary> <artifacts folder>
"""
import hashlib
import json
import os
import re
import urllib.request

from harness import By, fill, run, texts

SECTION = '/admin/settings/vantrel-import'
PASSWORD = 'browser import 5'


def md5_text(text, upper):
    digest = hashlib.md5(text.encode()).hexdigest()
    return digest.upper() if upper else digest


def earlier_form(password):
    """The earlier server's stored form of an ASCII password."""
    h1 = md5_text(password, False)
    length = 15 + (ord(h1[0]) ^ 10) % 10
    h2 = md5_text('pass-' + h1, True)
    h3 = md5_text('pass-' + h2[:length], False)[:length]
    return ''.join(chr(ord(c) + 55) if c.isdigit() else c for c in h3)


def write_installation(folder):
    os.makedirs(folder)
    rest = ' 10 20 192.0.2.7 1700000000 0 -50 x y z\r\n'
    files = {
        'users': '# version 3\r\nalice ' + earlier_form('alice-secret') + ' 2' + rest +
                 'bob ' + earlier_form('bob-secret') + ' 1' + rest,
        'servers': '# Version 2\r\n',
        'bans': '"" 198.51.100.9 op 1700000000 0 spam\r\n',
        'config': '[Server]\r\nReportHost=import.example\r\n',
    }
    for name, text in files.items():
        with open(os.path.join(folder, name), 'wb') as f:
            f.write(text.encode())


def set_credential(server):
    host = f'127.0.0.1:{server.admin_port}'
    body = json.dumps({'exposure': 'loopback', 'passwordEnabled': True, 'username': 'Admin',
                       'password': PASSWORD}).encode()
    request = urllib.request.Request(
        server.url('/api/v1/admin/settings/admin-access'), data=body, method='PUT',
        headers={'Host': host, 'Origin': f'http://{host}', 'Content-Type': 'application/json'})
    with urllib.request.urlopen(request, timeout=30) as response:
        assert response.status == 200, response.status


def test(kestrum, browser):
    ja = texts('ja')
    en = texts('en')
    server = kestrum('import').start()
    install = os.path.join(server.folder, 'install')
    write_installation(install)
    set_credential(server)

    browser.get(server.url(SECTION))
    form = browser.find('form.sign-in')
    form.find_element(By.NAME, 'username').send_keys('Admin')
    form.find_element(By.NAME, 'current-password').send_keys(PASSWORD)
    form.find_element(By.CSS_SELECTOR, 'button[type=submit]').click()
    browser.text_in('nav', fill(ja['management.signedInAs'], username='Admin'))
    browser.text_in('.section h2', ja['settings.section.vantrelImport'])
    browser.text_in('p.import-progress', ja['settings.import.state.idle'])

    # The picker lists the server's folders, starting at the typed one.
    field = browser.find('input[name=import-folder]')
    field.send_keys(server.folder)
    browser.find('button[name=browse]').click()
    browser.text_in('div.folder-picker p.picker-folder', server.folder.rstrip('/'))
    browser.find(f'div.folder-picker button[data-folder="{install}"]').click()
    browser.text_in('div.folder-picker p.picker-folder', install)
    browser.text_in('div.folder-picker', ja['settings.import.picker.up'])
    browser.find('button[name=choose-folder]').click()
    browser.wait.until(lambda d: field.get_attribute('value') == install)
    browser.gone('div.folder-picker')
    browser.find('button[name=scan]').click()
    browser.text_in('li[data-file=users]',
                    fill(ja['settings.import.file'], name='users',
                         size=os.path.getsize(os.path.join(install, 'users'))))
    for target in ('users', 'bans'):
        browser.find(f'input[name=target][value={target}]').click()
    browser.find('button[name=preview]').click()
    browser.text_in('dl.import-preview', ja['settings.import.users.added'])
    values = [dd.text for dd in browser.driver.find_elements(By.CSS_SELECTOR, 'dl.import-preview dd')]
    assert values[0] == '2', values

    # While the import writes the accounts it holds the authentication revision clock,
    # and a status poll that falls into the write gets the check's busy answer (the
    # harness lets it pass); the page asks again.
    browser.find('button[name=import]').click()
    browser.text_in('p.import-progress', ja['settings.import.state.done'])
    browser.wait.until(lambda d: d.find_element(By.CSS_SELECTOR, 'p.import-last')
                       .get_attribute('data-outcome') == 'applied')
    with server.database() as db:
        (count,) = db.execute("SELECT count(*) FROM users WHERE created_by = 'vantrel-import'").fetchone()
    assert count == 2, count
    browser.check()

    # The other language: the job's final state stays until the next import.
    server.set_ui_locale('en')
    browser.get(server.url(SECTION))
    browser.text_in('.section h2', en['settings.section.vantrelImport'])
    browser.text_in('p.import-progress', en['settings.import.state.done'])
    last = browser.find('p.import-last').text
    # The time in the page's locale, not as the server stores it.
    assert re.match(r'Last import: applied at \d{2}/\d{2}/\d{4}, \d{2}:\d{2}:\d{2} ', last), last
    browser.check()
    server.stop()


if __name__ == '__main__':
    run(test)
