#!/usr/bin/env python3
"""The linked servers and guild views in a real browser, in English: a server added from
the form is listed, linked on demand from its row (and then shown as linked, as not
answering while its server is stopped, and as linked again once it goes on) and changed
from it without losing its password, while a port changed in the form is refused with
the reason (the host name and the port name the entry); the link settings and the
redirect settings (duplicate ports folded) are saved from their forms; a guild peer is added from the guild form and listed with its state, a
host that is a linked server is refused as a peer, and the peer is removed again; a
server whose dial is refused shows why on its row, in English and in Japanese. The
password field (and the guild's key field) says that an empty one keeps the stored one
only while a row is being edited.

Usage: admin_network_test.py <kestrum binary> <artifacts folder>
"""
import os
import signal

from harness import (By, StaleElementReferenceException, admin_api as api, fill, free_port, logged,
                     named_server, run, texts, tls_fingerprint as fingerprint)

NAMES = {'north': ('north.example', 'NorthConsole', '0f8fad5b-d9cb-469f-a165-70867728950a'),
         'south': ('south.example', 'SouthConsole', '0f8fad5b-d9cb-469f-a165-70867728950b')}
KEY = '00112233445566778899aabbccddeeff'


def fill_form(browser, form, values):
    for name, value in values.items():
        field = browser.find(f'form.{form} [name={name}]')
        if field.tag_name == 'select':
            field.send_keys(value)
        elif field.get_attribute('type') == 'checkbox':
            if field.is_selected() != value:
                field.click()
        else:
            field.clear()
            field.send_keys(value)


def field_label(browser, form, name):
    return browser.driver.find_element(
        By.XPATH, f"//form[contains(@class, '{form}')]//input[@name='{name}']/preceding-sibling::span").text


def password_label(browser):
    return field_label(browser, 'link-server-edit', 'password')


def row_cells(browser, row):
    """The texts of the cells of `row` once the list is read again."""
    browser.driver.find_element(By.CSS_SELECTOR, 'main button[name=refresh]').click()
    try:
        return [cell.text for cell in browser.driver.find_elements(By.CSS_SELECTOR, row + ' td')]
    except StaleElementReferenceException:
        return []


def test(kestrum, browser):
    en = texts('en')
    ja = texts('ja')
    north = named_server(kestrum, 'north', NAMES['north'])
    south = named_server(kestrum, 'south', NAMES['south'])
    north.set_ui_locale('en')
    south.start()
    north.start(env={'KESTRUM_PEER_PING_SECONDS': '3'})

    # South takes north's link; north dials only when asked.
    assert api(south, 'POST', '/api/v1/admin/linked-servers', {
        'hostname': 'north.example', 'port': north.open_nap_port, 'enabled': True, 'password': 'api-secret',
        'authentication': 'password', 'lanOverrideIp': '127.0.0.1', 'autoReconnect': False,
        'tlsFingerprint': fingerprint(north)}) == 201

    browser.get(north.url('/admin/linked-servers'))
    browser.text_in('main h1', en['views.linkServers'])
    browser.text_in('table.list tbody', en['table.empty'])
    # A new server has no stored password to keep.
    assert password_label(browser) == en['management.link.password']
    fill_form(browser, 'link-server-edit', {
        'hostname': 'south.example', 'port': str(south.open_nap_port), 'password': 'api-secret',
        'authentication': en['management.link.auth.password'], 'lanOverrideIp': '127.0.0.1',
        'reconnectSeconds': '1', 'tlsFingerprint': fingerprint(south), 'autoReconnect': False})
    browser.find('form.link-server-edit button[name=add-server]').click()
    browser.text_in('[role=status]', fill(en['management.link.added'], hostname='south.example'))
    row = f'table.list tbody tr[data-id="[south.example]:{south.open_nap_port}"]'
    browser.find(row)
    with north.database() as db:
        stored = db.execute('SELECT auth_mode, auto_reconnect, reconnect_seconds, password_ciphertext '
                            'FROM linked_servers').fetchall()
    assert [entry[:3] for entry in stored] == [('password', 0, 1)], stored

    browser.click_within(row, 'button[name=connect]')
    browser.text_in('[role=status]', fill(en['management.link.connectStarted'], hostname='south.example'))
    assert logged(north, 'KESTRUM_SERVER_LINK_DIALECT direction=outbound host=south.example'), \
        ''.join(north.err_lines)
    assert logged(south, 'KESTRUM_SERVER_LINK_DIALECT direction=inbound host=north.example')
    # The row tells the link's state once read again.
    linked = en['management.link.state.linked']

    def shows_state(state):
        def check(driver):
            driver.find_element(By.CSS_SELECTOR, 'main button[name=refresh]').click()
            # The refresh redraws the rows: a cell found just before the redraw goes stale,
            # which only means the next look must find it again.
            try:
                cells = driver.find_elements(By.CSS_SELECTOR, row + ' td')
                return len(cells) > 2 and cells[2].text == state
            except StaleElementReferenceException:
                return False
        return check
    browser.wait.until(shows_state(linked))

    # South stopped: its row says it does not answer while it is stopped, and linked again
    # once it goes on (north pings it after seconds of quiet here).
    os.kill(south.process.pid, signal.SIGSTOP)
    try:
        browser.wait.until(shows_state(en['management.link.state.stalled']))
    finally:
        os.kill(south.process.pid, signal.SIGCONT)
    browser.wait.until(shows_state(linked))

    # Changed from its row: the comment is new, the password the stored one.
    browser.click_within(row, 'button[name=edit-server]')
    assert browser.find('form.link-server-edit [name=hostname]').get_attribute('value') == 'south.example'
    assert password_label(browser) == en['management.link.passwordKept']
    fill_form(browser, 'link-server-edit', {'comment': 'south hub'})
    browser.find('form.link-server-edit button[name=change-server]').click()
    browser.text_in('[role=status]', fill(en['management.link.changed'], hostname='south.example'))
    browser.text_in(row, 'south hub')
    assert password_label(browser) == en['management.link.password']
    with north.database() as db:
        changed = db.execute('SELECT comment, auth_mode, reconnect_seconds, password_ciphertext '
                             'FROM linked_servers').fetchall()
    assert changed == [('south hub', 'password', 1, stored[0][3])], changed

    # The host name and the port name the entry: another port in the edited form is no
    # change, and the page says so (and how to move it) without sending one; typed into
    # an empty form, the server's refusal names both.
    browser.text_in('form.link-server-edit p.note', en['management.link.changeKeepsName'])
    browser.click_within(row, 'button[name=edit-server]')
    moved = str(free_port())
    fill_form(browser, 'link-server-edit', {'port': moved, 'comment': 'moved'})
    browser.find('form.link-server-edit button[name=change-server]').click()
    browser.text_in('[role=status]', fill(en['management.link.nameChanged'], hostname='south.example',
                                          port=str(south.open_nap_port)))
    browser.get(north.url('/admin/linked-servers'))
    browser.find(row)
    browser.expect_error(r'status of 404')
    fill_form(browser, 'link-server-edit', {'hostname': 'south.example', 'port': moved})
    browser.find('form.link-server-edit button[name=change-server]').click()
    browser.text_in('[role=status]', en['management.errors.linked_server_not_found'])
    with north.database() as db:
        kept = db.execute('SELECT port, comment FROM linked_servers').fetchall()
    assert kept == [(south.open_nap_port, 'south hub')], kept

    # The link settings and the redirect settings, each from its own form.
    browser.wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, 'form.link-settings[data-loaded=true]'))
    fill_form(browser, 'link-settings', {'hubMode': True, 'maxDirectLinks': '3'})
    browser.find('form.link-settings button[type=submit]').click()
    browser.text_in('form.link-settings [role=status]', en['management.link.settingsSaved'])
    browser.wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, 'form.redirect-settings[data-loaded=true]'))
    fill_form(browser, 'redirect-settings', {'redirectEnabled': True, 'redirectPorts': '8875, 8875 7000'})
    browser.find('form.redirect-settings button[type=submit]').click()
    browser.text_in('form.redirect-settings [role=status]', en['management.link.redirectSaved'])
    assert browser.find('form.redirect-settings [name=redirectPorts]').get_attribute('value') == '8875, 7000'
    with north.database() as db:
        settings = db.execute('SELECT hub_mode, redirect_enabled FROM server_link_settings').fetchall()
    assert settings == [(1, 1)], settings

    # The guild: a peer added and listed with its state, a linked server refused, the
    # peer removed.
    browser.driver.find_element(By.CSS_SELECTOR, 'nav > a[data-view=guild]').click()
    browser.text_in('main h1', en['views.guild'])
    browser.text_in('table.guild-peers tbody', en['management.guild.empty'])
    running = browser.find('p.guild-running').get_attribute('data-running') == 'true'
    assert field_label(browser, 'guild-peer-edit', 'key') == en['management.guild.key']
    # Dialled at a loopback port where nothing listens, should the guild run here.
    fill_form(browser, 'guild-peer-edit', {'hostname': 'east.example', 'port': str(free_port()),
                                           'connectHost': '127.0.0.1', 'key': f'  {KEY} ', 'comment': 'east'})
    browser.find('form.guild-peer-edit button[name=add-peer]').click()
    browser.text_in('main [role=status]', fill(en['management.guild.added'], hostname='east.example'))
    peer = 'table.guild-peers tbody tr[data-id="east.example"]'
    browser.text_in(peer, 'east')
    state = browser.find(peer + ' td[data-state]')
    if running:
        assert state.get_attribute('data-state') in ('idle', 'waiting', 'connecting'), state.text
    else:
        assert state.text == en['management.guild.notRunningState'], state.text
        assert browser.find('main [role=status]').text.endswith(en['management.guild.restartRequired'])
    with north.database() as db:
        peers = db.execute('SELECT hostname, port, comment, length(key_ciphertext) > 0 FROM guild_peers').fetchall()
    assert [(entry[0], entry[2], entry[3]) for entry in peers] == [('east.example', 'east', 1)], peers

    browser.expect_error(r'status of 409')
    fill_form(browser, 'guild-peer-edit', {'hostname': 'south.example', 'port': '8890', 'key': KEY})
    browser.find('form.guild-peer-edit button[name=add-peer]').click()
    # A running guild knows south as a server of this link cluster and refuses it before
    # the store does; without one, the store refuses a host that is a linked server.
    refusal = 'guild_peer_same_cluster' if running else 'registered_as_link'
    browser.text_in('main [role=status]', en['management.errors.' + refusal])

    browser.click_within(peer, 'button[name=edit-peer]')
    assert field_label(browser, 'guild-peer-edit', 'key') == en['management.guild.keyKept']

    browser.click_within(peer, 'button[name=remove-peer]')
    browser.text_in('dialog.confirm h2', fill(en['management.guild.removeHeading'], hostname='east.example'))
    browser.find('dialog.confirm button[name=confirm]').click()
    browser.text_in('main [role=status]', fill(en['management.guild.removed'], hostname='east.example'))
    browser.text_in('table.guild-peers tbody', en['management.guild.empty'])

    # A server nobody answers at: the dial is refused, and its row says why beside its
    # state, in either language.
    absent = free_port()
    assert api(north, 'POST', '/api/v1/admin/linked-servers', {
        'hostname': 'west.example', 'port': absent, 'enabled': True, 'password': 'api-secret',
        'authentication': 'password', 'lanOverrideIp': '127.0.0.1', 'autoReconnect': False}) == 201
    browser.driver.find_element(By.CSS_SELECTOR, 'nav > a[data-view=link_servers]').click()
    west = f'table.list tbody tr[data-id="[west.example]:{absent}"]'
    browser.click_within(west, 'button[name=connect]')
    browser.text_in('[role=status]', fill(en['management.link.connectStarted'], hostname='west.example'))
    for words in (en, ja):
        expected = [words['management.link.state.disconnected'], words['management.link.error.unreachable']]
        browser.wait.until(lambda d: row_cells(browser, west)[2:4] == expected)
        if words is en:
            browser.find('nav button[name=language][value=ja]').click()
            browser.lang('ja')
    browser.check()


if __name__ == '__main__':
    run(test)
