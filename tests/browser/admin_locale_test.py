#!/usr/bin/env python3
"""The page's language follows the stored UI locale: "en" shows the English page; a
language file's [Management] texts show where the file has them, English elsewhere; the
side bar's language buttons store another one, and so does the sign-in form's once the
sign-in succeeds.

Usage: admin_locale_test.py <kestrum binary> <artifacts folder>
"""
import os

from harness import By, admin_api, fill, run, texts

LANGUAGE_FILE = """# A few texts of the administration page.
[Management]
views.operations=Opérations
settings.title=Réglages
locale.nativeName=Français
"""


def nav_labels(browser):
    return [link.text for link in browser.driver.find_elements(By.CSS_SELECTOR, 'nav > a')]


def test(kestrum, browser):
    en = texts('en')
    server = kestrum().start()

    server.set_ui_locale('en')
    browser.get(server.url('/admin/channels'))
    browser.lang('en')
    browser.text_in('main h1', en['views.channels'])
    browser.text_in('p.notice', en['management.noPasswordNotice'])
    assert nav_labels(browser)[-2:] == [en['settings.title'], en['chat.title']]
    assert browser.driver.title == fill(en['management.pageTitle'], view=en['views.channels'])

    os.makedirs(os.path.join(server.root, 'languages'))
    with open(os.path.join(server.root, 'languages', 'fr.lng'), 'w', encoding='utf-8') as f:
        f.write(LANGUAGE_FILE)
    server.set_ui_locale('fr')
    browser.get(server.url('/admin/operations'))
    browser.lang('fr')
    browser.text_in('main h1', 'Opérations')
    labels = nav_labels(browser)
    assert labels[0] == 'Opérations', labels
    assert labels[1] == en['views.onlineUsers'], labels
    assert labels[-2:] == ['Réglages', en['chat.title']], labels
    browser.text_in('p.notice', en['management.noPasswordNotice'])

    # The side bar offers the built-in languages, each named in itself; one click
    # stores it for everybody and shows the page in it.
    offered = {button.get_attribute('value'): button.text for button in
               browser.driver.find_elements(By.CSS_SELECTOR, 'nav .languages button[name=language]')}
    assert offered == {'ja': '日本語', 'en': 'English'}, offered
    browser.find('nav button[name=language][value=en]').click()
    browser.lang('en')
    browser.text_in('main h1', en['views.operations'])
    with server.database() as db:
        stored = db.execute("SELECT json_value FROM app_settings WHERE section = 'management_ui'").fetchone()[0]
    assert stored == '{"locale":"en"}', stored

    # With a password the sign-in comes first, in the language this browser last spoke.
    # The language pressed there is the one the operator wants: the page comes up in it
    # after the sign-in, and it is stored for everybody.
    ja = texts('ja')
    browser.get('about:blank')
    assert admin_api(server, 'PUT', '/api/v1/admin/settings/admin-access', {
        'exposure': 'loopback', 'passwordEnabled': True, 'username': 'Admin',
        'password': 'locale pass 1'}) == 200
    browser.get(server.url('/admin/operations'))
    browser.text_in('form.sign-in h1', en['auth.title'])
    browser.find('form.sign-in button[name=language][value=ja]').click()
    browser.text_in('form.sign-in h1', ja['auth.title'])
    sign_in = browser.find('form.sign-in')
    sign_in.find_element(By.NAME, 'username').send_keys('Admin')
    sign_in.find_element(By.NAME, 'current-password').send_keys('locale pass 1')
    sign_in.find_element(By.CSS_SELECTOR, 'button[type=submit]').click()
    browser.lang('ja')
    browser.text_in('main h1', ja['views.operations'])
    with server.database() as db:
        stored = db.execute("SELECT json_value FROM app_settings WHERE section = 'management_ui'").fetchone()[0]
    assert stored == '{"locale":"ja"}', stored


if __name__ == '__main__':
    run(test)
