#!/usr/bin/env python3
"""What an operator reads first on the page agrees with the server, in English and in
Japanese: the side bar names the server by the name it runs with (Settings › Server name),
not the machine's, and a host name saved for the next start beside it until a restart
applies it; the section says when a new name applies (a display name at once, for guild
peers at their next connection, a host name at the next start), at the save too, and
keeps saying that a restart applies a saved host name, after a reload and a further save
too; the
operations view's online count and the online users list's total are one count, the
console user in neither, as the view says; the channel page says that its time-stamp
switch changes nothing clients receive; the protocol
language page says where the built-in texts' language is set; the action bar
says how long a ban it makes lasts (the default length of Settings › Bans), and the ban
it makes lasts that long; and, with a password, the sign-in speaks the language the page
last spoke, after a reload too.

Usage: admin_operator_test.py <kestrum binary> <artifacts folder>
"""
import json
import socket
import urllib.request

from harness import By, OpenNapClient, fill, run, texts

PASSWORD = 'browser operator 3'


def api(server, method, path, body=None, revision=None):
    """A request through the password-free loopback access: (status, JSON answer)."""
    headers = {'Content-Type': 'application/json', 'Origin': server.url('')}
    if revision is not None:
        headers['If-Match'] = f'"{revision}"'
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(server.url(path), data=data, method=method, headers=headers)
    with urllib.request.urlopen(request, timeout=60) as answer:
        text = answer.read()
        return answer.status, json.loads(text) if text else None


def put_settings(server, page, body):
    _, current = api(server, 'GET', f'/api/v1/admin/settings/{page}')
    status, _ = api(server, 'PUT', f'/api/v1/admin/settings/{page}', body, current['revision'])
    assert status == 200, status


def identity(browser):
    return browser.text_of('nav p.identity')


def pending_name(browser):
    """The side bar's line about a host name saved for the next start; '' without one."""
    return browser.driver.execute_script(
        "const line = document.querySelector('nav p.pending-name');"
        "return line === null || line.hidden ? '' : line.textContent;")


def ban_seconds(server, name):
    """How long the stored ban of `name` lasts, in whole seconds."""
    with server.database() as db:
        return db.execute("SELECT CAST(round((julianday(expires_at_utc) - julianday(banned_at_utc)) * 86400) "
                          "AS INTEGER) FROM ban_entries WHERE username = ?", (name,)).fetchone()[0]


def test(kestrum, browser):
    server = kestrum()
    with server.database() as db:
        db.execute("UPDATE app_settings SET json_value = json_set(json_value, '$.serverFqdn', 'first.example') "
                   "WHERE section = 'open_nap_runtime'")
    server.start()
    machine = socket.gethostname()
    clients = {name: OpenNapClient(server.open_nap_port, name) for name in ('alice', 'bob')}
    # The default ban length, and then one of two hours. The server runs as first.example
    # until the restart after the loop: each rename only waits for it.
    running = 'first.example'
    lengths = {'en': (None, 'second.example', 'alice', 2678400),
               'ja': ('second.example', 'third.example', 'bob', 7200)}
    for locale in ('en', 'ja'):
        words = texts(locale)
        waiting, renamed, banned, seconds = lengths[locale]
        server.set_ui_locale(locale)
        if seconds != 2678400:
            put_settings(server, 'ban', {'defaultBanTimeoutSecs': seconds})

        # The side bar names the server by the name it runs with, and a saved host name
        # beside it from the save on, after a reload too; the section keeps saying that
        # a restart applies it, and offers the restart.
        browser.get(server.url('/admin/settings/server-name'))
        browser.lang(locale)
        browser.wait.until(lambda d: identity(browser).startswith(running + ' '))
        assert not identity(browser).startswith(machine + ' ') or machine == running, identity(browser)
        browser.text_in('form.server-name p.note', words['settings.serverName.when'])
        if waiting is None:
            assert pending_name(browser) == '', pending_name(browser)
            browser.gone('form.server-name button[name=restart]')
        else:
            browser.wait.until(lambda d: pending_name(browser) == fill(words['footer.pendingName'], host=waiting))
            browser.text_in('form.server-name [role=status]', words['settings.serverName.nextStart'])
            browser.find('form.server-name button[name=restart]')
        field = browser.find('form.server-name input[name=serverName]')
        field.clear()
        field.send_keys(renamed)
        browser.find('form.server-name button[type=submit]').click()
        browser.text_in('form.server-name [role=status]', words['settings.saved'])
        browser.text_in('form.server-name [role=status]', words['settings.serverName.nextStart'])
        browser.wait.until(lambda d: pending_name(browser) == fill(words['footer.pendingName'], host=renamed))
        assert identity(browser).startswith(running + ' '), identity(browser)
        # A new display name alone applies at once, for guild peers at their next
        # connection: the save says that, and still that the host name waits for the
        # restart.
        display = browser.find('form.server-name input[name=displayName]')
        display.clear()
        display.send_keys(f'{locale} hub')
        browser.find('form.server-name button[type=submit]').click()
        browser.text_in('form.server-name [role=status]', words['settings.serverName.displayNow'])
        browser.text_in('form.server-name [role=status]', words['settings.serverName.nextStart'])
        browser.driver.refresh()
        browser.wait.until(lambda d: identity(browser).startswith(running + ' '))
        browser.wait.until(lambda d: pending_name(browser) == fill(words['footer.pendingName'], host=renamed))
        browser.text_in('form.server-name [role=status]', words['settings.serverName.nextStart'])

        # The channel page says what its time-stamp switch does: nothing clients receive.
        browser.get(server.url('/admin/settings/channel'))
        browser.find('input[name=chatTimestamp]')
        browser.text_in('.section form', words['settings.channel.chatTimestampNote'])

        # The protocol language page names a language file only, and says where the
        # built-in texts' language is set.
        browser.get(server.url('/admin/settings/protocol-language'))
        browser.text_in('.section form p.note', words['settings.protocolLanguage.builtin'])

        # One online count: the clients, not the console user.
        online = len(clients)
        browser.get(server.url('/admin/operations'))
        browser.text_in('dd[data-figure=onlineUsers]', fill(words['dashboard.ofCapacity'], value=online, capacity=8))
        browser.text_in('.figure-group p.note', words['dashboard.usersClientsOnly'])
        # The list holds whoever is online, the console user too.
        browser.get(server.url('/admin/users/online'))
        browser.text_in('.pager .total', fill(words['table.total'], count=online + 1))
        listed = browser.driver.execute_script(
            "return [...document.querySelectorAll('table.list tbody tr')].map((row) => row.cells[1].innerText);")
        assert len(listed) == online + 1, listed
        assert sorted(name for name in listed if name in clients) == sorted(clients), listed

        # The bar tells a ban's length while a ban is chosen; the ban lasts that long.
        browser.gone('p.ban-length')
        browser.find('select[name=action]').send_keys(words['management.action.idBan'])
        length = fill(words['dashboard.uptime.days'], days=31, hours=0) if seconds == 2678400 else \
            fill(words['dashboard.uptime.hours'], hours=2, minutes=0)
        browser.text_in('p.ban-length', fill(words['management.action.banLength'], length=length))
        browser.find(f'table.list tbody input[name=select][value={banned}]').click()
        browser.find('button[name=apply-action]').click()
        browser.text_in('[role=status]', fill(words['management.result.ok'], count=1))
        assert ban_seconds(server, banned) == seconds, ban_seconds(server, banned)
        clients.pop(banned).close()
        browser.find('select[name=action]').send_keys(words['management.action.disconnect'])
        browser.gone('p.ban-length')

    # The restart applies the saved host name: the side bar names the server by it alone.
    # The page is left first, so no view of it reads from the stopped server.
    browser.get('about:blank')
    for client in clients.values():
        client.close()
    server.stop()
    server.start()
    browser.get(server.url('/admin/settings/server-name'))
    browser.wait.until(lambda d: identity(browser).startswith('third.example '))
    assert pending_name(browser) == '', pending_name(browser)
    browser.find('form.server-name p.note')
    browser.gone('form.server-name button[name=restart]')

    # With a password the sign-in comes before the stored page language can be read: it
    # speaks the language the page last spoke in this browser, after a reload too. The
    # password is set from outside the page, so the page is left first: the online list
    # reads itself again a moment after each change it is told of (the ban's logout
    # reaches the realtime figures a sample later), and a read that comes after the
    # password would rightly be refused with a 401 before the page learns of it.
    browser.get('about:blank')
    status, _ = api(server, 'PUT', '/api/v1/admin/settings/admin-access', {
        'exposure': 'loopback', 'passwordEnabled': True, 'username': 'Admin', 'password': PASSWORD})
    assert status == 200, status
    browser.get(server.url('/admin/operations'))
    for locale in ('en', 'ja'):
        words = texts(locale)
        server.set_ui_locale(locale)
        sign_in = browser.find('form.sign-in')
        sign_in.find_element(By.NAME, 'username').send_keys('Admin')
        sign_in.find_element(By.NAME, 'current-password').send_keys(PASSWORD)
        sign_in.find_element(By.CSS_SELECTOR, 'button[type=submit]').click()
        browser.lang(locale)
        browser.text_in('main h1', words['views.operations'])
        # The view's and the side bar's first requests are answered before the sign-out
        # (an answer of the busy authentication check is recorded in this document).
        browser.find('table.series tr[data-series=online_users] svg.chart')
        browser.wait.until(lambda d: identity(browser).startswith('third.example '))
        browser.collect()
        browser.find('button.sign-out').click()
        browser.text_in('form.sign-in h1', words['auth.title'])
        browser.driver.refresh()
        browser.text_in('form.sign-in h1', words['auth.title'])
        browser.lang(locale)


if __name__ == '__main__':
    run(test)
