#!/usr/bin/env python3
"""The administration page on a fresh data root, in a real browser: the Japanese page
with the no-password notice, the build's version and commit, and every navigation label; setting a credential on the
access page leads to the sign-in; a deep link asked for before signing in opens once
signed in; a wrong password shows its message; a reload keeps the session; signing out
returns to the sign-in.

Usage: admin_shell_test.py <kestrum binary> <artifacts folder>
"""
import re
import subprocess

from harness import By, fill, run, texts

PASSWORD = 'browser pass 7'


def test(kestrum, browser):
    ja = texts('ja')
    server = kestrum().start()

    # A fresh root: the machine's own password-free access, in the default locale.
    browser.get(server.url('/'))
    browser.find('p.notice')
    browser.lang('ja')
    browser.text_in('p.notice', ja['management.noPasswordNotice'])
    assert browser.driver.current_url == server.url('/admin/operations')
    browser.text_in('main h1', ja['views.operations'])
    # The side bar names the build as `kestrum --version` does: the version, and the
    # commit it came from.
    version = subprocess.run([server.binary, '--version'], check=True, capture_output=True,
                             text=True).stdout
    release, commit = re.fullmatch(r'KESTRUM Server (\S+) \(Kestrum project\) commit (\S+)\n', version).groups()
    shown = fill(ja['footer.version'], version=release,
                 commit=ja['footer.commitUnknown'] if commit == 'unknown' else commit)
    browser.wait.until(lambda d: browser.text_of('nav p.identity').endswith(' · ' + shown))
    labels = [link.text for link in browser.driver.find_elements(By.CSS_SELECTOR, 'nav > a')]
    assert labels == [ja[key] for key in (
        'views.operations', 'views.onlineUsers', 'views.registeredUsers', 'views.channels',
        'views.banList', 'views.linkServers', 'views.guild', 'settings.title', 'chat.title')], labels

    # The notice leads to the access section; a credential set there ends the
    # password-free access, and the page asks to sign in.
    browser.driver.find_element(By.CSS_SELECTOR, 'p.notice a').click()
    form = browser.find('form.settings-form')
    assert browser.driver.current_url == server.url('/admin/settings/admin-access')
    assert form.find_element(By.NAME, 'new-password').get_attribute('value') == ''
    form.find_element(By.NAME, 'passwordEnabled').click()
    form.find_element(By.NAME, 'username').send_keys('Admin')
    form.find_element(By.NAME, 'new-password').send_keys(PASSWORD)
    form.find_element(By.CSS_SELECTOR, 'button[type=submit]').click()
    browser.find('form.sign-in')
    browser.text_in('form.sign-in h1', ja['auth.title'])

    # A deep link before signing in: the sign-in first, then the page asked for.
    browser.get(server.url('/admin/users/online'))
    sign_in = browser.find('form.sign-in')
    browser.expect_error(r'/api/v1/auth/login - Failed to load resource: .* 401')
    sign_in.find_element(By.NAME, 'username').send_keys('admin')
    sign_in.find_element(By.NAME, 'current-password').send_keys('wrong')
    sign_in.find_element(By.CSS_SELECTOR, 'button[type=submit]').click()
    browser.text_in('form.sign-in .error', ja['auth.refused'])

    sign_in.find_element(By.NAME, 'username').clear()
    sign_in.find_element(By.NAME, 'username').send_keys('admin')
    sign_in.find_element(By.NAME, 'current-password').send_keys(PASSWORD)
    sign_in.find_element(By.CSS_SELECTOR, 'button[type=submit]').click()
    browser.text_in('main h1', ja['views.onlineUsers'])
    assert browser.driver.current_url == server.url('/admin/users/online')
    current = browser.driver.find_element(By.CSS_SELECTOR, 'nav > a[aria-current=page]')
    assert current.text == ja['views.onlineUsers']
    # The stored spelling of the name, not the one typed.
    browser.text_in('nav', fill(ja['management.signedInAs'], username='Admin'))
    assert not browser.driver.find_elements(By.CSS_SELECTOR, 'p.notice')

    browser.driver.refresh()
    browser.text_in('main h1', ja['views.onlineUsers'])
    assert not browser.driver.find_elements(By.CSS_SELECTOR, 'form.sign-in')

    browser.driver.find_element(By.CSS_SELECTOR, 'button.sign-out').click()
    browser.find('form.sign-in')
    browser.driver.refresh()
    browser.find('form.sign-in')


if __name__ == '__main__':
    run(test)
