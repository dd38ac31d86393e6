#!/usr/bin/env python3
"""The management views in a real browser: signed in, the online users view lists the
scripted OpenNap clients 100 to a page and goes on to the next page; in the registered
users view an account is made a friend and given another level from its row and an
account is created with a password the server makes; a checked online user is
disconnected from the action bar; in the ban list a ban is added from the form and lifted
from its row.

Usage: admin_management_test.py <kestrum binary> <artifacts folder>
"""
import json
import re
import urllib.request

from harness import By, OpenNapClient, fill, run, texts

PASSWORD = 'browser pass 9'
BOB = bytes.fromhex('0A0000000000400080000000000000B0')
# An Argon2id hash the account store accepts; nobody logs in with it here.
HASH = ('$argon2id$v=19$m=19456,t=2,p=1$a2VzdHJ1bS1lMmUtc2FsdA$'
        'zGoioHUDVKnQem/UQBT9kBLYn4BtPmzNfG4lq4xECxQ')


def add_account(server, account_id, name, level):
    with server.database() as db:
        db.execute("INSERT INTO users (id, username, username_key, username_key_version, "
                   "password_hash, password_kind, level, enabled, created_at, updated_at, "
                   "created_by) VALUES (?, ?, ?, 1, ?, 'normal', ?, 1, 10, 10, 'browser')",
                   (account_id, name, name.lower(), HASH, level))
        db.execute("INSERT INTO user_state (user_id, generic_wallop_preference) VALUES (?, 'visible')",
                   (account_id,))
        db.execute("INSERT INTO user_link_sync (user_id, downloads, uploads, last_seen, state_bits, "
                   "created, created_by, last_set_by) VALUES (?, 0, 0, 0, 0, 10, 'browser', 'browser')",
                   (account_id,))
        db.execute("INSERT INTO registration_presence (user_id, present) VALUES (?, 1)", (account_id,))
        db.execute("INSERT INTO point_accounts (user_id, balance, updated_at) VALUES "
                   "(?, 0, '2026-01-01T00:00:00.000Z')", (account_id,))


def set_credential(server):
    """The password-free loopback access sets the administrator's credential."""
    body = json.dumps({'exposure': 'loopback', 'passwordEnabled': True, 'username': 'Admin',
                       'password': PASSWORD}).encode()
    request = urllib.request.Request(server.url('/api/v1/admin/settings/admin-access'), data=body,
                                     method='PUT', headers={'Content-Type': 'application/json',
                                                            'Origin': server.url('')})
    with urllib.request.urlopen(request, timeout=60) as answer:
        assert answer.status == 200


def rows(browser):
    return browser.driver.find_elements(By.CSS_SELECTOR, 'table.list tbody tr')


def test(kestrum, browser):
    ja = texts('ja')
    server = kestrum()
    with server.database() as db:
        db.execute("UPDATE app_settings SET json_value = json_set(json_value, '$.maxSessions', 160, "
                   "'$.maxConnectionsPerIp', 0) WHERE section = 'open_nap_runtime'")
    add_account(server, BOB, 'bob', 1)
    server.start()
    set_credential(server)
    users = [OpenNapClient(server.open_nap_port, f'user{n:03}') for n in range(101)]
    try:
        browser.get(server.url('/admin/users/online'))
        sign_in = browser.find('form.sign-in')
        sign_in.find_element(By.NAME, 'username').send_keys('admin')
        sign_in.find_element(By.NAME, 'current-password').send_keys(PASSWORD)
        sign_in.find_element(By.CSS_SELECTOR, 'button[type=submit]').click()
        browser.text_in('main h1', ja['views.onlineUsers'])

        # 101 users and the console user, 100 to a page.
        browser.find('select[name=page-size]').send_keys('100')
        browser.text_in('.pager .total', fill(ja['table.total'], count=102))
        browser.wait.until(lambda d: len(rows(browser)) == 100)
        first_page = [row.find_elements(By.CSS_SELECTOR, 'td')[1].text for row in rows(browser)]
        assert 'user000' in first_page, first_page
        browser.find('button[name=next-page]').click()
        browser.wait.until(lambda d: len(rows(browser)) == 2)
        second_page = [row.find_elements(By.CSS_SELECTOR, 'td')[1].text for row in rows(browser)]
        assert not set(second_page) & set(first_page), second_page
        assert browser.find('button[name=next-page]').get_attribute('disabled') is not None

        # Disconnecting a checked user from the action bar.
        browser.find('button[name=first-page]').click()
        browser.wait.until(lambda d: len(rows(browser)) == 100)
        browser.find('table.list tbody input[name=select][value=user000]').click()
        browser.find('select[name=action]').send_keys(ja['management.action.disconnect'])
        browser.find('button[name=apply-action]').click()
        browser.text_in('[role=status]', fill(ja['management.result.ok'], count=1))
        # The user's connection ends (after its greeting and the notice).
        users[0].socket.settimeout(30)
        while users[0].socket.recv(65536):
            pass

        # The registered account, from its row.
        browser.driver.find_element(By.CSS_SELECTOR, 'nav > a[data-view=registered_users]').click()
        browser.text_in('main h1', ja['views.registeredUsers'])
        row = browser.find('table.list tbody tr[data-id="0A0000000000400080000000000000B0"]')
        row.find_element(By.CSS_SELECTOR, 'button[name=friend]').click()
        browser.text_in('[role=status]', fill(ja['management.user.friendAdded'], username='bob'))
        row = browser.find('table.list tbody tr[data-id="0A0000000000400080000000000000B0"]')
        assert row.find_element(By.CSS_SELECTOR, 'button[name=friend]').text == ja['management.user.unfriend']
        row.find_element(By.CSS_SELECTOR, 'select[name=level]').send_keys(ja['management.level.moderator'])
        row.find_element(By.CSS_SELECTOR, 'button[name=set-level]').click()
        browser.text_in('[role=status]', fill(ja['management.user.levelChanged'], username='bob',
                                              level=ja['management.level.moderator']))
        browser.text_in('table.list tbody tr[data-id="0A0000000000400080000000000000B0"]',
                        ja['table.yes'])
        with server.database() as db:
            level = db.execute('SELECT level FROM users WHERE id = ?', (BOB,)).fetchone()[0]
            friends = db.execute('SELECT count(*) FROM friend_accounts').fetchone()[0]
        assert (level, friends) == (2, 1), (level, friends)

        # An account created without a password shows the one the server made, once.
        form = browser.find('form.account-create')
        form.find_element(By.NAME, 'username').send_keys('carol')
        form.find_element(By.CSS_SELECTOR, 'button[name=create-account]').click()
        browser.text_in('[role=status]', fill(ja['management.create.done'], username='carol'))
        shown = browser.find('output[name=generated-password]').text
        password = re.search(r'[a-zA-Z2-9]{12}', shown)
        assert password and shown == fill(ja['management.create.generated'], username='carol',
                                          password=password.group(0)), shown
        with server.database() as db:
            created = db.execute("SELECT level FROM users WHERE username = 'carol'").fetchall()
        assert created == [(1,)], created

        # A ban added from the form and lifted from its row.
        browser.driver.find_element(By.CSS_SELECTOR, 'nav > a[data-view=ban_list]').click()
        form = browser.find('form.ban-add')
        form.find_element(By.NAME, 'username').send_keys('mallory')
        form.find_element(By.NAME, 'reason').send_keys('spam')
        form.find_element(By.CSS_SELECTOR, 'button[name=add-ban]').click()
        browser.text_in('[role=status]', ja['management.ban.added'])
        browser.text_in('table.list tbody', 'spam')
        browser.find('table.list tbody button[name=unban]').click()
        browser.text_in('[role=status]', ja['management.ban.lifted'])
        browser.text_in('table.list tbody', ja['table.empty'])
        with server.database() as db:
            assert db.execute('SELECT count(*) FROM ban_entries').fetchone()[0] == 0
        browser.check()
    finally:
        for user in users:
            user.close()


if __name__ == '__main__':
    run(test)
