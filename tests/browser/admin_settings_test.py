#!/usr/bin/env python3
"""Settings pages in the browser: the message of the day edited and saved with the size it
takes; a save from a page whose read another tab has overtaken shows the conflict text
and the fresh value; access rules added, switched off and deleted, and an invalid value
explained beside its field; and, signed in, the search page saved, seen again after a
reload, in conflict after its own change through the API but not after another page's;
the file-name rules, one per line, refused with the reason and then saved as trimmed;
a common password set on the login page and never shown again; the connection page
moves the OpenNap listener to another port, where a scripted client then logs in; the
channel page, saved after an Elite changed the channel policy through a configuration
variable, shows the conflict text; the console page refuses a name a logged-in user
holds, saying why; the mail relay tested (nothing listens: unreachable)
and saved, the generated-password text and the earlier server's key saved and never
shown again, the autostart entry registered and removed; last, the page language
switched to English, which the page then speaks.

Usage: admin_settings_test.py <kestrum binary> <artifacts folder>
"""
import json
import os
import re
import time
import urllib.request

from harness import ACCOUNT_PASSWORD, By, OpenNapClient, add_account, fill, free_port, run, texts


PASSWORD = 'browser settings 7'


class Api:
    """The administration API as a script calls it: from the administrator's own machine
    without a password, or, after sign_in, with a session of its own."""

    def __init__(self, server):
        self.server = server
        self.session = {}

    def call(self, method, path, body=None, if_match=None):
        """One request: the answer's status and JSON body."""
        host = f'127.0.0.1:{self.server.admin_port}'
        headers = {'Host': host, 'Origin': f'http://{host}', 'Accept': 'application/json',
                   **self.session}
        data = None
        if body is not None:
            headers['Content-Type'] = 'application/json'
            data = json.dumps(body).encode()
        if if_match is not None:
            headers['If-Match'] = f'"{if_match}"'
        request = urllib.request.Request(self.server.url(path), data=data, method=method,
                                         headers=headers)
        try:
            with urllib.request.urlopen(request, timeout=30) as response:
                self.cookie = response.headers.get('Set-Cookie')
                return response.status, json.loads(response.read() or b'null')
        except urllib.error.HTTPError as error:
            return error.code, json.loads(error.read() or b'null')

    def sign_in(self, username, password):
        status, session = self.call('POST', '/api/v1/auth/login',
                                    {'username': username, 'password': password})
        assert status == 200, (status, session)
        token = re.search(r'kestrum_admin_session=([^;]+)', self.cookie).group(1)
        self.session = {'Cookie': f'kestrum_admin_session={token}',
                        'x-kestrum-csrf': session['csrfToken']}

    def change_page(self, page, **members):
        """Saves `members` into the settings page `page` as another tab would."""
        status, document = self.call('GET', f'/api/v1/admin/settings/{page}')
        assert status == 200, (status, document)
        revision = document.pop('revision')
        document.pop('sentPayload', None)
        document.update(members)
        status, answer = self.call('PUT', f'/api/v1/admin/settings/{page}', document, revision)
        assert status == 200, (status, answer)


def replace_text(element, text):
    element.clear()
    element.send_keys(text)


def submit(browser):
    browser.find('form.settings-form button[type=submit]').click()


def value_becomes(browser, selector, value):
    """Waits until the field at `selector` holds `value` (the page reads it again)."""
    browser.wait.until(lambda d: d.find_element(By.CSS_SELECTOR, selector)
                       .get_attribute('value') == value)


def save(browser, ja):
    submit(browser)
    browser.text_in('form.settings-form [role=status]', ja['settings.saved'])


def save_is_refused_as_a_conflict(browser, ja, selector, stored):
    """The save is refused (the settings changed meanwhile) and the field at `selector`
    shows what was stored instead."""
    submit(browser)
    browser.text_in('.section p.notice', ja['settings.revisionConflict'])
    value_becomes(browser, selector, stored)


def motd(browser, server, api, ja):
    browser.get(server.url('/admin/settings/motd'))
    body = browser.find('textarea[name=body]')
    replace_text(body, 'Welcome to the page')
    save(browser, ja)
    browser.text_in('p.payload', fill(ja['settings.payload'], size=19, limit=8192))

    # Another tab saves first: this page's save is refused and the page shows what the
    # other tab stored.
    replace_text(browser.find('textarea[name=body]'), 'From this tab')
    api.change_page('motd', body='From the other tab')
    save_is_refused_as_a_conflict(browser, ja, 'textarea[name=body]', 'From the other tab')


def search(browser, server, api, ja):
    browser.get(server.url('/admin/settings/search'))
    replace_text(browser.find('input[name=searchDefaultResults]'), '250')
    save(browser, ja)
    browser.get(server.url('/admin/settings/search'))
    value_becomes(browser, 'input[name=searchDefaultResults]', '250')

    # Another page's save leaves this page's revision standing.
    replace_text(browser.find('input[name=searchDefaultResults]'), '300')
    api.change_page('upnp', enabled=True)
    save(browser, ja)

    # This page's own change in between is a conflict; the values are read again.
    replace_text(browser.find('input[name=searchDefaultResults]'), '400')
    api.change_page('search', searchDefaultResults=123)
    save_is_refused_as_a_conflict(browser, ja, 'input[name=searchDefaultResults]', '123')


def filename_rules(browser, server, api, ja):
    browser.get(server.url('/admin/settings/filename-blocklist'))
    replace_text(browser.find('textarea[name=rules]'), ' bad \nx')
    submit(browser)
    browser.text_in('form.settings-form [role=status]',
                    ja['management.errors.filename_block_rule_too_short'])
    replace_text(browser.find('textarea[name=rules]'), ' bad \nbad\nworse\n')
    save(browser, ja)
    browser.get(server.url('/admin/settings/filename-blocklist'))
    value_becomes(browser, 'textarea[name=rules]', 'bad\nworse')
    status, listed = api.call('GET', '/api/v1/admin/settings/filename-blocklist')
    assert status == 200 and listed['rules'] == ['bad', 'worse'], listed


def common_password(browser, server, api, ja):
    secret = 'browser common 1'
    browser.get(server.url('/admin/settings/login'))
    browser.find('input[name=commonPasswordEnabled]').click()
    replace_text(browser.find('input[name=commonPassword]'), secret)
    save(browser, ja)
    browser.text_in('output[name=commonPasswordSet]', ja['settings.yes'])
    assert browser.find('input[name=commonPassword]').get_attribute('value') == ''
    browser.get(server.url('/admin/settings/login'))
    browser.text_in('output[name=commonPasswordSet]', ja['settings.yes'])
    assert browser.find('input[name=commonPassword]').get_attribute('value') == ''
    assert secret not in browser.driver.page_source
    status, page = api.call('GET', '/api/v1/admin/settings/login')
    assert status == 200 and page['commonPasswordEnabled'] is True, page
    assert secret not in json.dumps(page) and 'argon2' not in json.dumps(page), page


def access_rules(browser, server, api, ja):
    browser.get(server.url('/admin/settings/access-rules'))
    browser.text_in('p.empty', ja['settings.accessRules.none'])
    value = browser.find('input[name=value]')
    replace_text(value, '10.0.0.0/33')
    browser.find('button[name=add]').click()
    browser.text_in('#access-rule-detail', ja['settings.accessRules.valueInvalid'])

    replace_text(browser.find('input[name=value]'), ' 192.0.2.1 ')
    browser.find('button[name=add]').click()
    browser.text_in('table.rules tbody', '192.0.2.1')
    browser.text_in('table.rules tbody', ja['settings.accessRules.denyAlways'])

    browser.find('table.rules tbody input[name=enabled]').click()
    browser.text_in('.section [role=status]', ja['settings.saved'])
    status, listed = api.call('GET', '/api/v1/admin/access-control/rules')
    assert status == 200 and listed['rules'][0]['enabled'] is False, listed

    browser.find('table.rules tbody button[name=delete]').click()
    browser.text_in('dialog.confirm p', fill(ja['settings.accessRules.deleteDetail'], value='192.0.2.1'))
    browser.find('dialog.confirm button[name=confirm]').click()
    browser.gone('table.rules tbody tr')
    status, listed = api.call('GET', '/api/v1/admin/access-control/rules')
    assert status == 200 and listed['rules'] == [], listed


def listener(browser, server, api, ja):
    moved = free_port()
    browser.get(server.url('/admin/settings/listener'))
    endpoints = browser.find('textarea[name=endpoints]')
    browser.wait.until(lambda d: endpoints.get_attribute('value') ==
                       f'127.0.0.1 {server.open_nap_port}')
    replace_text(endpoints, f'127.0.0.1 {moved}')
    save(browser, ja)
    OpenNapClient(moved, 'mover').close()
    status, page = api.call('GET', '/api/v1/admin/settings/listener')
    assert status == 200 and page['endpoints'] == [{'address': '127.0.0.1', 'port': moved}], page
    server.open_nap_port = moved


def channel_conflict(browser, server, api, ja):
    browser.get(server.url('/admin/settings/channel'))
    box = browser.find('input[name=channelCreationEnabled]')
    with server.database() as db:
        revision, allowed = db.execute('SELECT revision, allow_dynamic_create FROM '
                                       'channel_runtime_policy').fetchone()
    box.click()
    # The Elite's configuration variable changes the policy this page showed.
    eve = OpenNapClient(server.open_nap_port, 'Eve', ACCOUNT_PASSWORD)
    try:
        eve.send(810, f"allow_create_channels {'off' if allowed else 'on'}")
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            with server.database() as db:
                now = db.execute('SELECT revision FROM channel_runtime_policy').fetchone()[0]
            if now > revision:
                break
            time.sleep(0.1)
        assert now > revision, 'the configuration variable did not change the policy'
    finally:
        eve.close()
    submit(browser)
    browser.text_in('.section p.notice', ja['settings.revisionConflict'])
    browser.wait.until(lambda d: d.find_element(By.CSS_SELECTOR, 'input[name=channelCreationEnabled]')
                       .is_selected() == (not allowed))


def console_name_online(browser, server, api, ja):
    """A console name a user is logged in under: the save is refused with the reason and
    the console keeps its name."""
    status, before = api.call('GET', '/api/v1/admin/settings/console')
    assert status == 200, before
    walker = OpenNapClient(server.open_nap_port, 'Walker')
    try:
        browser.get(server.url('/admin/settings/console'))
        value_becomes(browser, 'input[name=consoleUsername]', before['consoleUsername'])
        replace_text(browser.find('input[name=consoleUsername]'), 'walker')
        submit(browser)
        browser.text_in('form.settings-form [role=status]',
                        ja['management.errors.console_username_online'])
    finally:
        walker.close()
    status, after = api.call('GET', '/api/v1/admin/settings/console')
    assert status == 200 and after == before, after


def choose(select, label):
    """Picks the option of `select` whose text is `label`."""
    select.find_element(By.XPATH, f'option[normalize-space()="{label}"]').click()


def account_services(browser, server, api, ja):
    silent = free_port()
    browser.get(server.url('/admin/settings/smtp'))
    replace_text(browser.find('input[name=host]'), '127.0.0.1')
    replace_text(browser.find('input[name=port]'), str(silent))
    choose(browser.find('select[name=transportSecurity]'), ja['settings.smtp.noSecurity'])
    choose(browser.find('select[name=authMode]'), ja['settings.smtp.noAuthentication'])
    replace_text(browser.find('input[name=senderAddress]'), 'server@browser.example')
    browser.find('form.settings-form button[name=test]').click()
    browser.text_in('form.settings-form [role=status]', ja['settings.smtp.resultUnreachable'])
    save(browser, ja)
    browser.text_in('output[name=passwordConfigured]', ja['settings.no'])
    status, relay = api.call('GET', '/api/v1/admin/settings/smtp')
    assert status == 200 and (relay['host'], relay['port'], relay['transportSecurity'],
                              relay['authMode']) == ('127.0.0.1', silent, 'none', 'none'), relay

    # The secrets are sent once and only said to be kept.
    for page, switch, field, kept, secret in (
            ('generated-password', 'enabled', 'secret', 'secretConfigured', 'browser generated text'),
            ('vantrel-compat', 'tarnidLoginEnabled', 'tarnidKey', 'tarnidKeyConfigured',
             'browser tarnid key')):
        browser.get(server.url(f'/admin/settings/{page}'))
        browser.find(f'input[name={switch}]').click()
        replace_text(browser.find(f'input[name={field}]'), secret)
        save(browser, ja)
        browser.text_in(f'output[name={kept}]', ja['settings.yes'])
        assert browser.find(f'input[name={field}]').get_attribute('value') == ''
        assert secret not in browser.driver.page_source
        status, document = api.call('GET', f'/api/v1/admin/settings/{page}')
        assert status == 200 and document[kept] is True and secret not in json.dumps(document), document
    status, generated = api.call('GET', '/api/v1/admin/settings/generated-password')
    assert generated['enabled'] is False, generated
    status, compat = api.call('GET', '/api/v1/admin/settings/vantrel-compat')
    assert compat['tarnidLoginEnabled'] is True, compat

    # The autostart entry, in the server's own configuration folder.
    entry = os.path.join(server.config, 'autostart')
    browser.get(server.url('/admin/settings/startup-registration'))
    toggle = browser.find('button[name=toggle]')
    browser.text_in('button[name=toggle]', ja['settings.startupRegistration.enable'])
    toggle.click()
    browser.text_in('button[name=toggle]', ja['settings.startupRegistration.disable'])
    browser.text_in('dl.facts', os.path.realpath(server.binary))
    assert os.listdir(entry), 'no autostart entry was written'
    browser.find('button[name=toggle]').click()
    browser.text_in('button[name=toggle]', ja['settings.startupRegistration.enable'])
    assert os.listdir(entry) == [], os.listdir(entry)


def ui_language(browser, server, api, ja):
    """Switching the page to English restarts it in English, on the same section."""
    en = texts('en')
    browser.get(server.url('/admin/settings/ui-locale'))
    browser.lang('ja')
    choose(browser.find('select[name=locale]'), en['locale.nativeName'])
    submit(browser)
    browser.lang('en')
    browser.text_in('main h1', en['settings.title'])
    browser.text_in('.section h2', en['settings.section.uiLocale'])
    status, locale = api.call('GET', '/api/v1/settings/ui-locale')
    assert status == 200 and locale['locale'] == 'en', locale


def sign_in(browser, server, api, ja):
    """Sets an administrator credential and signs the page and the script in."""
    status, answer = api.call('PUT', '/api/v1/admin/settings/admin-access',
                              {'exposure': 'loopback', 'passwordEnabled': True,
                               'username': 'Admin', 'password': PASSWORD})
    assert status == 200, (status, answer)
    browser.get(server.url('/admin/settings/search'))
    form = browser.find('form.sign-in')
    form.find_element(By.NAME, 'username').send_keys('Admin')
    form.find_element(By.NAME, 'current-password').send_keys(PASSWORD)
    form.find_element(By.CSS_SELECTOR, 'button[type=submit]').click()
    browser.text_in('nav', fill(ja['management.signedInAs'], username='Admin'))
    api.sign_in('Admin', PASSWORD)


def test(kestrum, browser):
    server = kestrum()
    add_account(server, bytes.fromhex('0A0000000000400080000000000000E4'), 'Eve', 4)
    server.start()
    api = Api(server)
    ja = texts('ja')
    # The refused save of a stale page and the refused rule value, as the console logs them.
    browser.expect_error(r'status of 412')
    browser.expect_error(r'status of 400')
    browser.expect_error(r'status of 409')
    # The administrator's own machine, without a password.
    motd(browser, server, api, ja)
    access_rules(browser, server, api, ja)
    # Signed in.
    sign_in(browser, server, api, ja)
    search(browser, server, api, ja)
    filename_rules(browser, server, api, ja)
    # Before the common password, which the scripted logins do not know.
    listener(browser, server, api, ja)
    channel_conflict(browser, server, api, ja)
    console_name_online(browser, server, api, ja)
    common_password(browser, server, api, ja)
    account_services(browser, server, api, ja)
    ui_language(browser, server, api, ja)
    browser.check()


if __name__ == '__main__':
    run(test)
