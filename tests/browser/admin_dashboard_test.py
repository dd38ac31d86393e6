#!/usr/bin/env python3
"""The dashboard in a real browser, in Japanese and in English: the view has one name
(the side bar's, the window's and its heading), its operation log section another, and
its figures show no bare update number; a peer that stops ends the link in a sentence
that names it once.

Usage: admin_dashboard_test.py <kestrum binary> <artifacts folder>
"""
from harness import By, admin_api as api, fill, logged, named_server, run, texts, tls_fingerprint

NAMES = {'north': ('north.example', 'NorthConsole', '0f8fad5b-d9cb-469f-a165-70867728950a'),
         'south': ('south.example', 'SouthConsole', '0f8fad5b-d9cb-469f-a165-70867728950b')}
VIEW = '/admin/operations'


def link(server, peer):
    assert api(server, 'POST', '/api/v1/admin/linked-servers', {
        'hostname': NAMES[peer.name][0], 'port': peer.open_nap_port, 'enabled': True,
        'password': 'dashboard-secret', 'authentication': 'password', 'lanOverrideIp': '127.0.0.1',
        'tlsFingerprint': tls_fingerprint(peer)}) == 201


def shows_one_name(browser, words):
    """The view's name in the heading, the side bar and the window; its log section's
    name beside it; the figures' note empty once they came."""
    browser.text_in('main h1', words['views.operations'])
    browser.text_in('nav > a[data-view=operations]', words['views.operations'])
    assert words['views.operations'] in browser.driver.title
    headings = [h.text for h in browser.driver.find_elements(By.CSS_SELECTOR, 'main h2')]
    assert words['dashboard.log'] in headings, headings
    assert words['dashboard.log'] != words['views.operations']
    browser.find('dd[data-figure=sampledAt]')
    browser.wait.until(lambda d: d.find_element(By.CSS_SELECTOR, 'main > section p.note').text == '')


def test(kestrum, browser):
    ja, en = texts('ja'), texts('en')
    north = named_server(kestrum, 'north', NAMES['north'])
    south = named_server(kestrum, 'south', NAMES['south'])
    north.name, south.name = 'north', 'south'
    south.start()
    north.start()
    link(north, south)
    link(south, north)
    assert logged(north, 'KESTRUM_SERVER_LINK_LINKED'), ''.join(north.err_lines)
    assert logged(south, 'KESTRUM_SERVER_LINK_LINKED'), ''.join(south.err_lines)

    browser.get(north.url(VIEW))
    shows_one_name(browser, ja)
    # South stops: it tells north it ends the link, and north's log names it once.
    south.stop()
    assert logged(north, 'KESTRUM_SERVER_LINK_ENDED'), ''.join(north.err_lines)
    said = fill(ja['log.notice.serverDelink.self'], target='south.example')
    browser.wait.until(lambda d: any(said in item.text for item in d.find_elements(
        By.CSS_SELECTOR, 'ol.live-log li[data-message-key="admin.action"] .message')))
    assert not any('south.example が south.example' in item.text for item in browser.driver.find_elements(
        By.CSS_SELECTOR, 'ol.live-log li .message'))

    # The page's language is every operator's: English from the next load on.
    north.set_ui_locale('en')
    browser.get(north.url(VIEW))
    browser.lang('en')
    shows_one_name(browser, en)
    said = fill(en['log.notice.serverDelink.self'], target='south.example')
    browser.wait.until(lambda d: any(said in item.text for item in d.find_elements(
        By.CSS_SELECTOR, 'ol.live-log li[data-message-key="admin.action"] .message')))
    assert not any('south.example ended the link with south.example' in item.text
                   for item in browser.driver.find_elements(By.CSS_SELECTOR, 'ol.live-log li .message'))
    browser.check()


if __name__ == '__main__':
    run(test)
