#!/usr/bin/env python3
"""The page follows what the server announces, in a real browser window of 1280 by 800,
in Japanese and then, switched with the first screen's "English" button, in English:
a login and a logout appear in the online users list without a reload; a linked
server's row changes its state when the other server links or leaves, without Refresh;
after a scripted run of clients (logins, a search, a browse, a transfer) the operations
view counts them and their traffic, draws the day's history, and its log names the one
who asked for the file and the one who shared it the right way round. No page reloads
meanwhile. Screenshots of each step are kept as the test's artefacts.

Usage: admin_live_test.py <kestrum binary> <artifacts folder>
"""
import re
import socket
import threading

from harness import (WAIT_SECONDS, By, OpenNapClient, admin_api as api, fill, named_server, run, texts,
                     tls_fingerprint as fingerprint)

NAMES = {'north': ('north.example', 'NorthConsole', '0f8fad5b-d9cb-469f-a165-70867728950a'),
         'south': ('south.example', 'SouthConsole', '0f8fad5b-d9cb-469f-a165-70867728950b')}
PASSWORD = 'live-secret'


def lists(server, other, name):
    """`server` lists `other` as a linked server it does not dial by itself."""
    assert api(server, 'POST', '/api/v1/admin/linked-servers', {
        'hostname': name, 'port': other.open_nap_port, 'enabled': True, 'password': PASSWORD,
        'authentication': 'password', 'lanOverrideIp': '127.0.0.1', 'autoReconnect': False,
        'tlsFingerprint': fingerprint(other)}) == 201


class DataPort:
    """A client's data port: the server probes it, and a reachable client answers '1'."""

    def __init__(self):
        self.socket = socket.socket()
        self.socket.bind(('127.0.0.1', 0))
        self.socket.listen(8)
        self.port = self.socket.getsockname()[1]
        threading.Thread(target=self._answer, daemon=True).start()

    def _answer(self):
        while True:
            try:
                connection, _ = self.socket.accept()
            except OSError:
                return
            with connection:
                connection.sendall(b'1')


class Sharer(OpenNapClient):
    """A logged-in user whose data port answers, so others may fetch its files."""

    def __init__(self, port, nick, data_port):
        self.socket = socket.create_connection(('127.0.0.1', port), timeout=WAIT_SECONDS)
        self.send(2, f'{nick} secret {data_port} "browser test 1.0" 3')
        kind, _ = self.frame()
        if kind != 3:
            raise AssertionError(f'the login of {nick} was answered with type {kind}')


def stays_loaded(browser):
    """Marks the page; page_kept() tells whether it is still the same, not reloaded."""
    browser.driver.execute_script('window.__kept = true;')


def page_kept(browser):
    return browser.driver.execute_script('return window.__kept === true;')


def online_users(browser, server, words, locale):
    browser.get(server.url('/admin/users/online'))
    browser.lang(locale)
    browser.text_in('main h1', words['views.onlineUsers'])
    browser.find('table.list tbody tr')
    stays_loaded(browser)
    nick = f'live_{locale}'
    row = f'table.list tbody input[name=select][value={nick}]'
    client = OpenNapClient(server.open_nap_port, nick)
    try:
        browser.find(row)
        browser.keep_screenshot(f'{locale}-online-users-after-login')
    finally:
        client.close()
    browser.gone(row)
    assert page_kept(browser), 'the online users page was loaded again'


def link_state(browser, row):
    return browser.wait.until(lambda d: [d.find_element(By.CSS_SELECTOR, row).find_elements(
        By.CSS_SELECTOR, 'td')[2].text])[0]


def link_changes(browser, north, south, words, locale, action, before, after):
    """North's row of south reads `before`; south's `action` (connect or disconnect) on
    its side turns it to `after`, with north's page left as it is."""
    row = f'table.list tbody tr[data-id="[south.example]:{south.open_nap_port}"]'
    browser.get(north.url('/admin/linked-servers'))
    browser.lang(locale)
    browser.text_in('main h1', words['views.linkServers'])
    assert link_state(browser, row) == words[f'management.link.state.{before}']
    stays_loaded(browser)
    assert api(south, 'POST', f'/api/v1/admin/linked-servers/{action}',
               {'hostname': 'north.example', 'port': north.open_nap_port}) == 204
    browser.wait.until(lambda d: link_state(browser, row) == words[f'management.link.state.{after}'])
    assert page_kept(browser), 'the linked servers page was loaded again'
    browser.keep_screenshot(f'{locale}-linked-servers-after-{action}')


def traffic(server, carol_port, run_number):
    """A scripted run: carol shares, bob logs in, searches, browses carol and asks her
    for a file, which she grants."""
    carol = Sharer(server.open_nap_port, f'carol{run_number}', carol_port)
    bob = OpenNapClient(server.open_nap_port, f'bob{run_number}')
    try:
        bob.send(200, 'FILENAME CONTAINS "song" MAX_RESULTS 10')
        bob.wait_for(202, lambda payload: True)  # the end of the results
        bob.send(211, f'carol{run_number}')
        bob.wait_for(213, lambda payload: True)  # the end of the browse
        bob.send(203, f'carol{run_number} "C:\\music\\song.mp3"')
        carol.wait_for(607, lambda payload: payload.startswith(f'bob{run_number} '))
        carol.send(608, f'bob{run_number} "C:\\music\\song.mp3"')
        bob.wait_for(204, lambda payload: payload.startswith(f'carol{run_number} '))
    finally:
        bob.close()
        carol.close()


def figure(browser, css):
    return browser.text_of(css)


def operations(browser, server, words, locale, run_number):
    browser.get(server.url('/admin/operations'))
    browser.lang(locale)
    browser.text_in('main h1', words['views.operations'])
    browser.find('dd[data-figure=onlineUsers]')
    stays_loaded(browser)
    traffic(server, DATA_PORT.port, run_number)

    # The counters of the run, in the live figures' activity table.
    def counted(activity, column, at_least):
        cell = f'tr[data-activity={activity}] td:nth-of-type({column})'
        browser.wait.until(lambda d: int(re.sub(r'\D', '', figure(browser, cell)) or 0) >= at_least)

    counted('logins', 3, 2 * run_number)
    counted('searches', 3, run_number)
    counted('transfers', 3, run_number)
    counted('browses', 2, run_number)
    received = figure(browser, 'dd[data-figure=received]')
    assert received != '0 B' and re.search(r'\d', received), received

    # The day's history: each series a line chart, the searches' highest minute counted.
    for series in ('online_users', 'searches', 'transfers', 'receive_bytes_per_second'):
        browser.find(f'table.series tr[data-series={series}] svg.chart')
    browser.wait.until(lambda d: figure(browser, 'table.series tr[data-series=searches] td:nth-of-type(3)') != '0')

    # The stored statistics of a week, rolled up to six hours.
    browser.find('button[data-range="7d"]').click()
    browser.find('p[data-range-shown="7d"]')

    # The transfer's line: the one who asked, the one who shared.
    line = browser.text_of('ol.live-log li[data-message-key="transfer.accepted"] .message')
    assert line == fill(words['log.message.transfer.accepted'], targetUsername=f'bob{run_number}',
                        username=f'carol{run_number}', fileLabel='song.mp3'), line
    assert page_kept(browser), 'the operations page was loaded again'
    browser.keep_screenshot(f'{locale}-operations-after-traffic')


DATA_PORT = None


def test(kestrum, browser):
    global DATA_PORT
    DATA_PORT = DataPort()
    browser.driver.set_window_size(1280, 800)
    ja, en = texts('ja'), texts('en')
    north = named_server(kestrum, 'north', NAMES['north'])
    south = named_server(kestrum, 'south', NAMES['south'])
    south.start()
    # The sampler every five seconds: the history and the figures move within the test.
    north.start(env={'KESTRUM_METRIC_SAMPLE_SECONDS': '5'})
    lists(north, south, 'south.example')
    lists(south, north, 'north.example')

    # Japanese, the page's first language.
    online_users(browser, north, ja, 'ja')
    link_changes(browser, north, south, ja, 'ja', 'connect', 'disconnected', 'linked')
    operations(browser, north, ja, 'ja', 1)

    # The first screen's "English" button, labelled in English on the Japanese page.
    language = browser.find('nav button[name=language][value=en]')
    assert language.text == 'English' and language.get_attribute('lang') == 'en'
    language.click()
    browser.lang('en')
    browser.text_in('main h1', en['views.operations'])

    online_users(browser, north, en, 'en')
    link_changes(browser, north, south, en, 'en', 'disconnect', 'linked', 'disconnected')
    operations(browser, north, en, 'en', 2)
    browser.check()


if __name__ == '__main__':
    run(test)
