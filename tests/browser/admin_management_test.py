#!/usr/bin/env python3
"""The management views in a real browser: signed in, the online users view lists the
scripted OpenNap clients 100 to a page and goes on to the next page; in the registered
users view an account is made a friend and given another level from its row, given a
recovery address (a mailed password is refused while no mail relay is set up) and a new
password it then logs in with, and an account is created (at User to Elite, the levels
its form offers) with a password the server makes; a checked online user is
disconnected from the action bar; in the ban list a ban is added from the form and lifted
from its row; in the channels view a channel is registered from the form, changed from its
row, given a message of the day and dropped.

Usage: admin_management_test.py <kestrum binary> <artifacts folder>
"""
import json
import re
import urllib.request

from harness import By, OpenNapClient, add_account, fill, run, texts

PASSWORD = 'browser pass 9'
BOB = bytes.fromhex('0A0000000000400080000000000000B0')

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


def names(browser):
    """The names of the listed users, read at one moment (the list redraws itself when
    the server announces a change)."""
    return browser.driver.execute_script(
        "return [...document.querySelectorAll('table.list tbody tr')].map((row) => row.cells[1].innerText);")


def test(kestrum, browser):
    ja, en = texts('ja'), texts('en')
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
        # The sign-in offers the other language, named in that language.
        browser.find('form.sign-in button[name=language][value=en]').click()
        browser.text_in('form.sign-in h1', en['auth.title'])
        switch = browser.find('form.sign-in button[name=language][value=ja]')
        assert switch.text == '日本語', switch.text
        switch.click()
        browser.text_in('form.sign-in h1', ja['auth.title'])
        sign_in = browser.find('form.sign-in')
        sign_in.find_element(By.NAME, 'username').send_keys('admin')
        sign_in.find_element(By.NAME, 'current-password').send_keys(PASSWORD)
        sign_in.find_element(By.CSS_SELECTOR, 'button[type=submit]').click()
        browser.text_in('main h1', ja['views.onlineUsers'])

        # The console user and 101 users, 100 to a page.
        browser.find('select[name=page-size]').send_keys('100')
        browser.text_in('.pager .total', fill(ja['table.total'], count=102))
        browser.wait.until(lambda d: len(rows(browser)) == 100)
        first_page = names(browser)
        assert 'user000' in first_page, first_page
        browser.find('button[name=next-page]').click()
        browser.wait.until(lambda d: len(rows(browser)) == 2)
        second_page = names(browser)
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
        bob = 'table.list tbody tr[data-id="0A0000000000400080000000000000B0"]'
        browser.click_within(bob, 'button[name=friend]')
        browser.text_in('[role=status]', fill(ja['management.user.friendAdded'], username='bob'))
        browser.wait.until(lambda d: browser.find(bob).find_element(By.CSS_SELECTOR, 'button[name=friend]').text
                           == ja['management.user.unfriend'])
        # A row's control that has the focus keeps its choice through the list's redraws.
        browser.wait.until(lambda d: browser.find(bob).find_element(By.CSS_SELECTOR, 'select[name=level]')
                           .send_keys(ja['management.level.moderator']) or True)
        browser.click_within(bob, 'button[name=set-level]')
        browser.text_in('[role=status]', fill(ja['management.user.levelChanged'], username='bob',
                                              level=ja['management.level.moderator']))
        browser.text_in('table.list tbody tr[data-id="0A0000000000400080000000000000B0"]',
                        ja['table.yes'])
        with server.database() as db:
            level = db.execute('SELECT level FROM users WHERE id = ?', (BOB,)).fetchone()[0]
            friends = db.execute('SELECT count(*) FROM friend_accounts').fetchone()[0]
        assert (level, friends) == (2, 1), (level, friends)

        # Its recovery address and password, in the dialog of its row.
        browser.expect_error(r'status of 409')  # no mail relay yet
        browser.click_within('table.list tbody tr[data-id="0A0000000000400080000000000000B0"]',
                             'button[name=account]')
        browser.text_in('dialog.account h2', fill(ja['management.account.heading'], username='bob'))
        address = browser.find('dialog.account input[name=recovery-address]')
        address.send_keys('  bob@browser.example ')
        browser.find('dialog.account button[name=save-recovery]').click()
        browser.text_in('dialog.account [role=status]', ja['management.account.addressSaved'])
        assert address.get_attribute('value') == 'bob@browser.example'
        browser.find('dialog.account button[name=mail-password]').click()
        browser.text_in('dialog.account [role=status]', ja['management.account.reissueSmtpUnconfigured'])
        browser.find('dialog.account input[name=account-password]').send_keys('bob-new-pass')
        browser.find('dialog.account button[name=set-password]').click()
        browser.text_in('dialog.account [role=status]', ja['management.account.passwordSet'])
        browser.find('dialog.account button[name=close]').click()
        browser.gone('dialog.account')
        with server.database() as db:
            stored = db.execute('SELECT address FROM account_recovery_emails WHERE user_id = ?',
                                (BOB,)).fetchall()
        assert stored == [('bob@browser.example',)], stored
        OpenNapClient(server.open_nap_port, 'bob', 'bob-new-pass').close()
        # Opened again, the dialog reads the stored address.
        browser.click_within('table.list tbody tr[data-id="0A0000000000400080000000000000B0"]',
                             'button[name=account]')
        browser.wait.until(lambda d: d.find_element(By.CSS_SELECTOR, 'dialog.account input[name=recovery-address]')
                           .get_attribute('value') == 'bob@browser.example')
        browser.find('dialog.account button[name=close]').click()
        browser.gone('dialog.account')

        # An account is made at User to Elite, the levels the server creates at; a row's
        # level choice also offers Leech.
        form = browser.find('form.account-create')
        offered = [(option.get_attribute('value'), option.text)
                   for option in form.find_elements(By.CSS_SELECTOR, 'select[name=level] option')]
        assert offered == [(str(n), ja[f'management.level.{word}']) for n, word in
                           ((1, 'user'), (2, 'moderator'), (3, 'admin'), (4, 'elite'))], offered
        # Bob's login and logout redraw his row: read it again when it was redrawn.
        row_levels = browser.wait.until(lambda d: [
            option.get_attribute('value')
            for option in browser.find(bob).find_elements(By.CSS_SELECTOR, 'select[name=level] option')])
        assert row_levels == ['0', '1', '2', '3', '4'], row_levels

        # An account created without a password shows the one the server made, once.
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
        # The list redraws itself when the server announces the ban.
        browser.click_within('table.list tbody', 'button[name=unban]')
        browser.text_in('[role=status]', ja['management.ban.lifted'])
        browser.text_in('table.list tbody', ja['table.empty'])
        with server.database() as db:
            assert db.execute('SELECT count(*) FROM ban_entries').fetchone()[0] == 0

        # A channel registered from the form, changed from its row, given a message of
        # the day and dropped.
        browser.driver.find_element(By.CSS_SELECTOR, 'nav > a[data-view=channels]').click()
        form = browser.find('form.channel-edit')
        form.find_element(By.NAME, 'name').send_keys('lounge')
        form.find_element(By.NAME, 'topic').send_keys('Lounge talk')
        form.find_element(By.NAME, 'memberLimit').send_keys('5')
        form.find_element(By.CSS_SELECTOR, 'button[name=register-channel]').click()
        browser.text_in('[role=status]', fill(ja['management.channel.registered'], channel='#lounge'))
        lounge = 'table.list tbody tr[data-id="#lounge"]'
        browser.text_in(lounge, 'Lounge talk')
        browser.click_within(lounge, 'button[name=edit-channel]')
        topic = form.find_element(By.NAME, 'topic')
        assert topic.get_attribute('value') == 'Lounge talk'
        topic.clear()
        topic.send_keys('Quiet now')
        form.find_element(By.CSS_SELECTOR, 'button[name=change-channel]').click()
        browser.text_in('[role=status]', fill(ja['management.channel.changed'], channel='#lounge'))
        browser.text_in(lounge, 'Quiet now')
        browser.click_within(lounge, 'button[name=edit-motd]')
        motd = browser.find('form.channel-motd textarea[name=motd]')
        motd.clear()
        motd.send_keys('Be nice here')
        browser.find('form.channel-motd button[name=save-motd]').click()
        browser.text_in('[role=status]', fill(ja['management.channel.motdSaved'], channel='#lounge'))
        with server.database() as db:
            stored = db.execute("SELECT topic, member_limit, motd FROM registered_channels "
                                "WHERE name = '#lounge'").fetchall()
        assert stored == [('Quiet now', 5, 'Be nice here')], stored
        browser.click_within(lounge, 'button[name=drop-channel]')
        browser.text_in('dialog.confirm h2', fill(ja['management.channel.dropHeading'], channel='#lounge'))
        browser.find('dialog.confirm button[name=confirm]').click()
        browser.text_in('[role=status]', fill(ja['management.channel.dropped'], channel='#lounge'))
        browser.gone(lounge)
        with server.database() as db:
            assert db.execute("SELECT count(*) FROM registered_channels "
                              "WHERE name = '#lounge'").fetchone()[0] == 0
        browser.check()
    finally:
        for user in users:
            user.close()


if __name__ == '__main__':
    run(test)
