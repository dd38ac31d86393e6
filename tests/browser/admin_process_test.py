#!/usr/bin/env python3
"""Stopping and restarting the server from the page: the shutdown's confirmation says how
many connected users it disconnects and the process ends with 0; with
--restart-exit-code 75 the page says the server is restarting and the process ends
with 75; without it the same process starts again and the page, in Japanese and in
English, comes back by itself once the server is ready.

Usage: admin_process_test.py <kestrum binary> <artifacts folder>
"""
from harness import By, OpenNapClient, fill, free_port, run, texts

SECTION = '/admin/settings/server-process'
# The texts of each action: the dialog's heading and detail, the page's answer.
ACTIONS = {
    'shutdown': ('control.shutdownHeading', 'control.shutdownDetail', 'control.stopping'),
    'restart': ('control.restartHeading', 'control.restartDetail', 'control.restarting'),
}


def stop_from_page(browser, server, action, users, exit_code):
    """Opens the section, presses `action`, checks that the confirmation names `users`
    connected users, confirms, and checks the page's answer and the exit code."""
    ja = texts('ja')
    heading, detail, answer = ACTIONS[action]
    browser.get(server.url(SECTION))
    browser.text_in('p.users', fill(ja['control.connectedUsers'], count=users))
    browser.find(f'button[name={action}]').click()
    browser.text_in('dialog.confirm h2', fill(ja[heading]))
    browser.text_in('dialog.confirm p', fill(ja[detail], count=users))
    browser.find('dialog.confirm button[name=confirm]').click()
    browser.text_in('[role=status]', ja[answer])
    browser.check()
    assert server.wait_exit() == exit_code


def test(kestrum, browser):
    server = kestrum('stopped').start()
    user = OpenNapClient(server.open_nap_port, 'watcher')
    try:
        # Cancelling changes nothing.
        browser.get(server.url(SECTION))
        browser.find('button[name=shutdown]').click()
        browser.find('dialog.confirm button[name=cancel]').click()
        browser.gone('dialog.confirm')
        assert not browser.driver.find_elements(By.CSS_SELECTOR, '[role=status]:not(:empty)')
        assert server.process.poll() is None

        stop_from_page(browser, server, 'shutdown', users=1, exit_code=0)
    finally:
        user.close()

    restarting = kestrum('restarted').start('--restart-exit-code', '75')
    stop_from_page(browser, restarting, 'restart', users=0, exit_code=75)

    # While the server is away the page's looks at it fail.
    browser.expect_error(r'/api/v1/realtime/metrics')
    # On an administration port of its own, as an operator's is: the page stays at it.
    again = kestrum('again').start(admin_port=free_port())
    pid = again.process.pid
    for locale in ('ja', 'en'):
        again.set_ui_locale(locale)
        words = texts(locale)
        browser.get(again.url(SECTION))
        browser.lang(locale)
        starts = sum('KESTRUM Server' in line for line in again.err_lines)
        browser.driver.execute_script('window.beforeRestart = true')
        browser.find('button[name=restart]').click()
        browser.find('dialog.confirm button[name=confirm]').click()
        browser.text_in('[role=status]', words['control.restarting'])
        # The page loads itself again once the restarted server answers.
        browser.wait.until(lambda d: d.execute_script('return window.beforeRestart === undefined'))
        browser.text_in('p.users', fill(words['control.connectedUsers'], count=0))
        browser.wait.until(lambda d: sum('KESTRUM Server' in line for line in again.err_lines) == starts + 1)
        assert again.process.pid == pid and again.process.poll() is None


if __name__ == '__main__':
    run(test)
