#!/usr/bin/env python3
"""The operations view and the log output settings in a real browser: the live figures
change as the realtime stream sends documents, the day's history and a chosen range of
the stored statistics are shown, a new login appears in the live log within seconds, and
once the log output settings hide logins and logouts a login no longer shows while a
search of the same user does; in English, going from the operations view to the chat
and back keeps one events socket open and opens no event stream.

Usage: admin_operations_test.py <kestrum binary> <artifacts folder>
"""
from harness import By, OpenNapClient, run, texts

# Counts the event connections the page opens, before any script of the page runs.
COUNT_STREAMS = """
window.__sockets = 0;
window.__eventSources = 0;
const RealSocket = window.WebSocket;
window.WebSocket = function (...args) { window.__sockets += 1; return new RealSocket(...args); };
Object.assign(window.WebSocket, RealSocket);
window.WebSocket.prototype = RealSocket.prototype;
const RealSource = window.EventSource;
window.EventSource = function (...args) { window.__eventSources += 1; return new RealSource(...args); };
"""

VIEW = '/admin/operations'


def log_lines(browser, message_key):
    return browser.driver.find_elements(By.CSS_SELECTOR, f'ol.live-log li[data-message-key="{message_key}"]')


def snapshot_shown(browser):
    """Waits for the live log's snapshot (the list may be empty, so not visible)."""
    browser.wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, 'ol.live-log[data-snapshot=shown]'))


def test(kestrum, browser):
    ja = texts('ja')
    server = kestrum().start()
    browser.get(server.url(VIEW))
    browser.text_in('main h1', ja['views.operations'])

    # The first document comes at once; the sampler's next ones follow within seconds,
    # each replacing the figures, so every read of one finds it afresh.
    first = browser.text_of('dd[data-figure=sampledAt]')
    browser.wait.until(lambda d: d.find_element(By.CSS_SELECTOR, 'dd[data-figure=sampledAt]').text != first)
    assert browser.text_of('dd[data-figure=cpu]') != '[object Object]'

    browser.find('table.series tr[data-series=cpu_percent] svg.chart')
    browser.find('p[data-range-shown="24h"]')
    browser.find('button[data-range="7d"]').click()
    browser.find('p[data-range-shown="7d"]')
    assert browser.find('button[data-range="7d"]').get_attribute('aria-pressed') == 'true'

    # A login while the view is open.
    snapshot_shown(browser)
    watcher = OpenNapClient(server.open_nap_port, 'watcher')
    try:
        assert 'watcher' in browser.text_of('ol.live-log li[data-message-key="login.accepted"]')
    finally:
        watcher.close()

    # Logins hidden by the settings page.
    browser.get(server.url('/admin/settings/log-output'))
    # Above the settings, the log writer's health: nothing lost on a fresh server.
    health = browser.find('.log-health')
    assert health.get_attribute('data-verdict') == 'healthy', health.text
    assert ja['settings.logHealth.healthy'] in health.text
    browser.text_in('.log-health dd[data-health=file_enqueue_dropped_events]', '0')
    form = browser.find('form.settings-form')
    switch = form.find_element(By.NAME, 'loginLogout')
    assert switch.is_selected()
    switch.click()
    form.find_element(By.CSS_SELECTOR, 'button[type=submit]').click()
    browser.text_in('form.settings-form [role=status]', ja['settings.saved'])

    browser.get(server.url(VIEW))
    snapshot_shown(browser)
    assert not log_lines(browser, 'login.accepted')
    hidden = OpenNapClient(server.open_nap_port, 'hidden')
    try:
        hidden.send(200, 'FILENAME CONTAINS "needle" MAX_RESULTS 10')
        browser.find('ol.live-log li[data-message-key="search.completed"]')
        assert not log_lines(browser, 'login.accepted')
    finally:
        hidden.close()

    # In English, moving between the live views keeps the page's one events socket.
    en = texts('en')
    server.set_ui_locale('en')
    browser.driver.execute_cdp_cmd('Page.addScriptToEvaluateOnNewDocument', {'source': COUNT_STREAMS})
    browser.get(server.url(VIEW))
    browser.lang('en')
    snapshot_shown(browser)
    browser.text_in('ol.live-log li[data-message-key="search.completed"] .message',
                    'hidden searched for')
    browser.find('dd[data-figure=sampledAt]')
    browser.driver.find_element(By.CSS_SELECTOR, 'nav > a[data-view=chat]').click()
    browser.wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, 'ol.chat-log[data-stream=open]'))
    browser.driver.find_element(By.CSS_SELECTOR, 'nav > a[data-view=operations]').click()
    browser.text_in('main h1', en['views.operations'])
    snapshot_shown(browser)
    assert browser.driver.execute_script('return [window.__sockets, window.__eventSources]') == [1, 0]
    browser.check()


if __name__ == '__main__':
    run(test)
