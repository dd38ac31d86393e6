#!/usr/bin/env python3
"""The OpenNap listener status in a real browser, in Japanese and English: with the
OpenNap port held by another socket the server starts, every page warns that clients
cannot connect there and names the error, and the connection settings show the endpoint
as not serving with its error; once the endpoint is moved to a free port from the form
the warning is gone at once and the endpoint is shown listening.

Usage: admin_listener_test.py <kestrum binary> <artifacts folder>
"""
import socket

from harness import By, free_port, run, texts

SETTINGS = '/admin/settings/listener'


def status_of(browser):
    """The listener status block in one reading: the data plane's state, the block's text
    and each endpoint's line ({endpoint: (state, text)}). The page redraws the block when
    its document arrives again (after a save, or when the section is drawn twice), so an
    element found before a redraw goes stale; one script reads it all at a single moment."""
    def read(driver):
        return driver.execute_script("""
            const block = document.querySelector('.listener-status');
            if (!block) return null;
            const lines = {};
            for (const li of block.querySelectorAll('li[data-endpoint]')) {
              lines[li.dataset.endpoint] = [li.dataset.state, li.innerText];
            }
            return {plane: block.dataset.planeState, text: block.innerText, lines};
        """)
    return browser.wait.until(read)


def settled_status(browser, endpoint, plane, state):
    """The status once the data plane reads `plane` and `endpoint` reads `state`."""
    def settled(driver):
        del driver
        status = status_of(browser)
        line = status['lines'].get(endpoint)
        return status if status['plane'] == plane and line and line[0] == state else None
    return browser.wait.until(settled)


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
        browser.click_within('p.alert[role=alert]', 'a')
        browser.text_in('.section h2', ja['settings.section.connection'])
        status = settled_status(browser, held, 'stopped', 'error')
        assert ja['settings.listenerStatus.dataPlane.stopped'] in status['text']
        line = status['lines'][held][1]
        assert ja['settings.listenerStatus.state.error'] in line
        assert 'OPENNAP_BIND_FAILED' in line
        assert ja['settings.listenerStatus.errorMeaning.OPENNAP_BIND_FAILED'] in line

        # The same in English.
        server.set_ui_locale('en')
        browser.get(server.url(SETTINGS))
        browser.lang('en')
        browser.text_in('.listener-status', en['settings.listenerStatus.dataPlane.stopped'])
        status = settled_status(browser, held, 'stopped', 'error')
        assert en['settings.listenerStatus.dataPlane.stopped'] in status['text']
        line = status['lines'][held][1]
        assert f"{held}: {en['settings.listenerStatus.state.error']}" in line, line
        assert en['settings.listenerStatus.errorMeaning.OPENNAP_BIND_FAILED'] in line
        assert 'OPENNAP_BIND_FAILED' in browser.find('p.alert').text

        # Moved to a free port, the endpoint serves and the warning goes.
        moved = free_port()
        endpoints = browser.find('form.settings-form textarea[name=endpoints]')
        endpoints.clear()
        endpoints.send_keys(f'127.0.0.1 {moved}')
        browser.find('form.settings-form button[type=submit]').click()
        browser.text_in('form.settings-form [role=status]', en['settings.saved'])
        status = settled_status(browser, f'127.0.0.1:{moved}', 'online', 'listening')
        line = status['lines'][f'127.0.0.1:{moved}'][1]
        assert en['settings.listenerStatus.state.listening'] in line
        # The warning above the view goes at once, without a reload.
        browser.gone('p.alert')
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
