#!/usr/bin/env python3
"""Administration HTTPS in the browser, with the provider offline (as in every browser test): the section says
the provider account is not linked and that HTTPS is not serving, its check and request
buttons are off, and switching HTTPS on is refused with the not-linked text.

Usage: admin_https_test.py <kestrum binary> <artifacts folder>
"""
from harness import fill, run, texts

SECTION = '/admin/settings/admin-https'


def test(kestrum, browser):
    server = kestrum('https').start()
    ja = texts('ja')
    browser.get(server.url(SECTION))
    browser.text_in('dd[data-field=linked]', ja['settings.adminHttps.notLinked'])
    browser.text_in('dd[data-field=serving]', ja['settings.adminHttps.serving.off'])
    browser.text_in('p.note', ja['settings.adminHttps.remoteRefused'])
    assert browser.find('dl.admin-https').get_attribute('data-linked') == 'not-linked'
    assert not browser.find('button[name=check]').is_enabled()
    assert not browser.find('button[name=apply]').is_enabled()
    # The switch is off while nothing is linked; a page that asks anyway is refused.
    assert not browser.find('input[name=enabled]').is_enabled()
    browser.expect_error(r'admin-https.*409')
    browser.driver.execute_script(
        "const box = document.querySelector('input[name=enabled]');"
        "box.disabled = false; box.click();")
    browser.text_in('[role=status]', fill(ja['management.errors.not_linked']))
    browser.check()


if __name__ == '__main__':
    run(test)
