#!/usr/bin/env python3
"""The OpenNap listener status in a real browser, in Japanese and English: with the
OpenNap port held by another socket the server starts, every page warns that clients
cannot connect there and names the error, and the connection settings show the endpoint
as not serving with its error; once the endpoint is moved to a free port from the form
the warning is gone and the endpoint is shown listening.

Usage: admin_listener_test.py <kestrum binary> <artifacts folder>
"""
import socket

from harness import By, free_port, run, texts

SETTINGS = '/admin/settings/listener'


def status_of(browser):
    block = browser.find('.listener-status')
    return block.get_attribute('data-plane-state'), block


def test(kestrum, browser):
    ja, en = texts('ja'), texts('en')
    server = kestrum()
    holder = socket.socket()
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(('127.0.0.1', server.open_nap_port))
    holder.listen()
    try:
        server.start()
        held = f'127.0.0.1:{server.open_nap_port}'

        browser.get(server.url('/admin/operations'))
        alert = browser.find('p.alert[role=alert]')
        assert alert.get_attribute('data-plane-state') == 'stopped'
        assert f'{held} (OPENNAP_BIND_FAILED)' in alert.text, alert.text
        alert.find_element(By.CSS_SELECTOR, 'a').click()
        browser.text_in('.section h2', ja['settings.section.connection'])
        state, block = status_of(browser)
        assert state == 'stopped'
        assert ja['settings.listenerStatus.dataPlane.stopped'] in block.text
        line = block.find_element(By.CSS_SELECTOR, f'li[data-endpoint="{held}"]')
        assert line.get_attribute('data-state') == 'error'
        assert ja['settings.listenerStatus.state.error'] in line.text
        assert 'OPENNAP_BIND_FAILED' in line.text
        assert ja['settings.listenerStatus.errorMeaning.OPENNAP_BIND_FAILED'] in line.text

        # The same in English.
        server.set_ui_locale('en')
        browser.get(server.url(SETTINGS))
        browser.lang('en')
        state, block = status_of(browser)
        assert en['settings.listenerStatus.dataPlane.stopped'] in block.text
        line = block.find_element(By.CSS_SELECTOR, f'li[data-endpoint="{held}"]')
        assert f"{held}: {en['settings.listenerStatus.state.error']}" in line.text, line.text
        assert en['settings.listenerStatus.errorMeaning.OPENNAP_BIND_FAILED'] in line.text
        assert 'OPENNAP_BIND_FAILED' in browser.find('p.alert').text

        # Moved to a free port, the endpoint serves and the warning goes.
        moved = free_port()
        endpoints = browser.find('form.settings-form textarea[name=endpoints]')
        endpoints.clear()
        endpoints.send_keys(f'127.0.0.1 {moved}')
        browser.find('form.settings-form button[type=submit]').click()
        browser.text_in('form.settings-form [role=status]', en['settings.saved'])
        browser.wait.until(lambda d: d.find_element(By.CSS_SELECTOR, '.listener-status')
                           .get_attribute('data-plane-state') == 'online')
        line = browser.find(f'.listener-status li[data-endpoint="127.0.0.1:{moved}"]')
        assert line.get_attribute('data-state') == 'listening'
        assert en['settings.listenerStatus.state.listening'] in line.text
        browser.get(server.url('/admin/operations'))
        browser.find('main h1')
        assert not browser.driver.find_elements(By.CSS_SELECTOR, 'p.alert')
        with socket.create_connection(('127.0.0.1', moved), timeout=30):
            pass
    finally:
        holder.close()
    browser.check()


if __name__ == '__main__':
    run(test)
