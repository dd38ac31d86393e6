#!/usr/bin/env python3
"""What three settings sections show above their forms, in a real browser, in Japanese
and English: the update check's section the running version and that no newer release
is known (and, with the notice answered by a stand-in, the newer release with its
download page); the protocol language section the template to translate, as text and as
a download, and where translations go; the login section whether operators are told of
refused unregistered logins.

Usage: admin_notices_test.py <kestrum binary> <artifacts folder>
"""
from harness import By, fill, run, texts

# Answers the update notice as a server that found a newer release would, before any
# script of the page runs; every other request goes to the server.
NEWER_RELEASE = """
const realFetch = window.fetch.bind(window);
window.fetch = (path, options) => path === '/api/v1/admin/update-notice'
  ? Promise.resolve(new Response(JSON.stringify({currentVersion: '1.0.0', available: {
      version: '9.1.0', released: '2026-12-01', url: 'https://releases.example/9.1.0',
      sha256: 'ab'.repeat(32), notes: 'Faster searches'}}),
      {status: 200, headers: {'Content-Type': 'application/json'}}))
  : realFetch(path, options);
"""


def test(kestrum, browser):
    server = kestrum().start()
    for locale in ('ja', 'en'):
        words = texts(locale)
        server.set_ui_locale(locale)

        browser.get(server.url('/admin/settings/update-check'))
        browser.lang(locale)
        notice = browser.find('.update-notice[data-available=no]')
        version = browser.driver.execute_script(
            "return fetch('/api/v1/status').then((r) => r.json()).then((d) => d.serverVersion)")
        assert version in notice.text, notice.text
        assert words['settings.updateNotice.none'] in notice.text
        browser.find('form.settings-form input[name=endpoint]')

        browser.get(server.url('/admin/settings/protocol-language'))
        template = browser.find('textarea[name=language-template]')
        assert template.get_attribute('readonly') is not None
        assert len(template.get_attribute('value')) > 100
        link = browser.find('.language-template a[download]')
        assert link.get_attribute('download') == 'template.lng'
        assert link.get_attribute('href').startswith('blob:')
        assert link.text == fill(words['settings.languageTemplate.download'], file='template.lng')
        assert fill(words['settings.languageTemplate.how'], directory='languages') in \
            browser.find('.language-template').text
        browser.find('form.settings-form input[name=name]')

        browser.get(server.url('/admin/settings/login'))
        wallop = browser.find('p.audit-wallop')
        assert wallop.get_attribute('data-ready') == 'true'
        assert wallop.text == words['settings.auditWallop.ready']
        browser.find('form.settings-form input[name=allowUnregistered]')

    # A newer release, as the update check would have found it.
    browser.driver.execute_cdp_cmd('Page.addScriptToEvaluateOnNewDocument', {'source': NEWER_RELEASE})
    browser.get(server.url('/admin/settings/update-check'))
    notice = browser.find('.update-notice[data-available=yes]')
    en = texts('en')
    assert fill(en['settings.updateNotice.available'], version='9.1.0') in notice.text
    assert 'Faster searches' in notice.text and 'ab' * 32 in notice.text
    link = notice.find_element(By.CSS_SELECTOR, 'a')
    assert link.get_attribute('href') == 'https://releases.example/9.1.0'
    assert link.text == en['settings.updateNotice.download']
    browser.check()


if __name__ == '__main__':
    run(test)
