#!/usr/bin/env python3
"""Stopping and restarting the server from the page: the shutdown's confirmation says how
many connected users it disconnects and the process ends with 0; with
--restart-exit-code 75 the page says the server is restarting and the process ends
with 75.

Usage: admin_process_test.py <kestrum binary> <artifacts folder>
"""
from harness import OpenNapClient, run, texts

SECTION = '/admin/settings/server-process'


def confirm(browser, heading, detail, button):
    dialog = browser.find('dialog.confirm')
    browser.text_in('dialog.confirm h2', heading)
    browser.text_in('dialog.confirm p', detail)
    for candidate in dialog.find_elements('css selector', 'button'):
        if candidate.text == button:
            candidate.click()
            return
    raise AssertionError(f'no {button!r} button in the dialog')


def test(kestrum, browser):
    ja = texts('ja')
    product = 'KESTRUM Server'

    server = kestrum('stopped').start()
    user = OpenNapClient(server.open_nap_port, 'watcher')
    try:
        browser.get(server.url(SECTION))
        browser.text_in('p.users', ja['control.connectedUsers'].replace('{count}', '1'))
        browser.driver.find_element('css selector', 'button.danger').click()
        # Cancelling changes nothing.
        dialog = browser.find('dialog.confirm')
        dialog.find_element('css selector', 'button:not(.danger)').click()
        browser.gone('dialog.confirm')
        assert server.process.poll() is None

        browser.driver.find_element('css selector', 'button.danger').click()
        confirm(browser, ja['control.shutdownHeading'].replace('{product}', product),
                ja['control.shutdownDetail'].replace('{count}', '1'), ja['control.shutdown'])
        browser.text_in('[role=status]', ja['control.stopping'])
        browser.check()
        assert server.wait_exit() == 0
    finally:
        user.close()

    restarting = kestrum('restarted').start('--restart-exit-code', '75')
    browser.get(restarting.url(SECTION))
    browser.text_in('p.users', ja['control.connectedUsers'].replace('{count}', '0'))
    browser.driver.find_element('css selector', '.section .actions button:not(.danger)').click()
    confirm(browser, ja['control.restartHeading'].replace('{product}', product),
            ja['control.restartDetail'].replace('{count}', '0'), ja['control.restart'])
    browser.text_in('[role=status]', ja['control.restarting'])
    browser.check()
    assert restarting.wait_exit() == 75


if __name__ == '__main__':
    run(test)
