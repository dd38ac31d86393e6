#!/usr/bin/env python3
"""The dashboard's operation log after a restart, in Japanese and in English: the view
pages through the current run only, so a login of the run before is not in it; the
section says that the view holds this run, and when the earlier pages run out it names
the files where the earlier runs are, which do hold that login.

Usage: admin_operation_log_test.py <kestrum binary> <artifacts folder>
"""
import os
import time

from harness import WAIT_SECONDS, By, OpenNapClient, run, texts

VIEW = '/admin/operations'


def file_holds(server, text):
    """Whether logs/operations.jsonl holds `text` within the wait (it is written within
    milliseconds, by a thread of its own)."""
    path = os.path.join(server.root, 'logs', 'operations.jsonl')
    deadline = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < deadline:
        if os.path.exists(path):
            with open(path, encoding='utf-8') as log:
                if text in log.read():
                    return True
        time.sleep(0.1)
    return False


def log_in(server, nick):
    client = OpenNapClient(server.open_nap_port, nick)
    client.close()
    assert file_holds(server, nick), nick


def shows_this_run(browser, words):
    """The view as an operator meets it after the restart: the note on what it holds, the
    new run's login, not the one before, and, at the end of the earlier pages, the files."""
    browser.text_in('main h2 + p.log-scope', words['dashboard.logScope'])
    assert 'logs/operations.jsonl' in browser.find('p.log-scope').text

    def entries(driver):
        return ' '.join(item.text for item in driver.find_elements(By.CSS_SELECTOR, 'ol.live-log li'))
    browser.wait.until(lambda d: 'late-user' in entries(d))
    assert 'early-user' not in entries(browser.driver)
    earlier = browser.find('button[name=earlier]')
    browser.wait.until(lambda d: earlier.is_displayed())
    earlier.click()
    browser.text_in('.actions + p[role=status]', words['dashboard.noEarlier'])
    assert 'early-user' not in entries(browser.driver)


def test(kestrum, browser):
    ja, en = texts('ja'), texts('en')
    server = kestrum()
    server.start()
    log_in(server, 'early-user')
    server.stop()
    server.start()
    log_in(server, 'late-user')

    browser.get(server.url(VIEW))
    shows_this_run(browser, ja)

    server.set_ui_locale('en')
    browser.get(server.url(VIEW))
    browser.lang('en')
    shows_this_run(browser, en)
    # Both runs are in the file the page names.
    assert file_holds(server, 'early-user') and file_holds(server, 'late-user')
    browser.check()


if __name__ == '__main__':
    run(test)
