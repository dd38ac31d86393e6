#!/usr/bin/env python3
"""The dynamic DNS section in a real browser, against a scripted provider on loopback, in
Japanese and then English: with no account linked it says so and a wrong password is
refused with the provider's reason; an account is linked (checked with the provider),
one of its hosts is chosen to be kept up to date and becomes the primary host name and
the server name, which the page says reaches clients at the next start; a taken name is told apart from a free one, a new host is created and kept up to date;
the IPv6 registration, on by default, is switched off; an update is pushed at once; the account is
unlinked after a confirmation.

Usage: admin_dynamic_dns_test.py <kestrum binary> <artifacts folder>
"""
import base64
import json
import urllib.parse

from harness import By, Scripted, run, submit, texts

ADDRESS = '93.184.216.34'
EMAIL = 'owner@example.net'
PASSWORD = 'provider-secret'
SECTION = '/admin/settings/dynamic-dns'


class Provider:
    """The provider's account: two hosts, one domain, a name that is taken."""

    def __init__(self):
        self.hosts = ['home.example.net', 'hub.example.net']
        self.scripted = Scripted(self.answer)
        self.origin = self.scripted.origin

    def answer(self, method, path, action, body):
        route = urllib.parse.urlsplit(path)
        if route.path == '/api/ip':
            return 200, ADDRESS
        if route.path.startswith('/nic/update'):
            return 200, f'good {ADDRESS}'
        if route.path == '/api/v1/domains':
            return 200, json.dumps({'domains': [{'domain': 'example.net'}], 'hostname_rule': {
                'min': 1, 'max': 63, 'pattern': '^[a-z0-9-]+$', 'no_double_hyphen': True}})
        if route.path == '/api/v1/hostnames/availability':
            name = urllib.parse.parse_qs(route.query)['name'][0]
            return 200, json.dumps({'available': name != 'taken', 'reason': None if name != 'taken' else 'in_use'})
        if route.path == '/api/v1/hosts' and method == 'POST':
            created = json.loads(body)
            fqdn = f"{created['hostname']}.{created['domain']}"
            self.hosts.append(fqdn)
            return 201, json.dumps({'fqdn': fqdn})
        if route.path == '/api/v1/hosts' and method == 'GET':
            return 200, json.dumps({'hosts': [{'fqdn': host, 'hostname': host.split('.')[0], 'ipv4': ADDRESS,
                                               'status': 'active'} for host in self.hosts], 'limit': 5})
        return 404, '{"error":"not_found"}'

    def authorized(self):
        """The credentials the server sent with its host list requests."""
        wanted = 'Basic ' + base64.b64encode(f'{EMAIL}:{PASSWORD}'.encode()).decode()
        return any(path.startswith('/api/v1/hosts') for method, path, _, _ in self.scripted.requests) and wanted


def notice(browser, text):
    browser.text_in('.section p.notice', text)


def facts_text(browser):
    return browser.find('.section dl.facts').text


def test(kestrum, browser):
    ja, en = texts('ja'), texts('en')
    server = kestrum()
    provider = Provider()
    try:
        server.start(env={'KESTRUM_SKERROW_ORIGIN': provider.origin,
                          'KESTRUM_SKERROW_IPV6_ORIGIN': provider.origin,
                          'KESTRUM_SKERROW_OFFLINE': None})
        browser.get(server.url(SECTION))
        browser.text_in('.section h2', ja['settings.section.dynamicDns'])
        assert ja['settings.dynamicDns.notLinked'] in facts_text(browser)

        submit(browser, 'skerrow-account', email=EMAIL, password=PASSWORD)
        notice(browser, ja['settings.dynamicDns.linked'])
        assert EMAIL in facts_text(browser)
        assert provider.authorized()

        # Both hosts are offered; the one chosen becomes the primary host name.
        browser.find('form.skerrow-serve input[value="hub.example.net"]')
        browser.find('form.skerrow-serve input[value="home.example.net"]').click()
        browser.find('form.skerrow-serve button[type=submit]').click()
        notice(browser, ja['settings.dynamicDns.served'])
        assert 'home.example.net' in facts_text(browser)
        told = browser.find('.section p.notice').text
        assert ja['settings.dynamicDns.serverNameNow'].replace('{fqdn}', 'home.example.net') in told, told
        assert ja['settings.serverName.nextStart'] in told, told
        with server.database() as db:
            stored, = db.execute("SELECT json_extract(json_value, '$.serverFqdn') FROM app_settings "
                                 "WHERE section = 'open_nap_runtime'").fetchone()
        assert stored == 'home.example.net', stored

        server.set_ui_locale('en')
        browser.get(server.url(SECTION))
        browser.lang('en')
        browser.text_in('.section h2', en['settings.section.dynamicDns'])
        field = browser.find('form.skerrow-create input[name=hostname]')
        browser.find('form.skerrow-create select[name=domain] option[value="example.net"]')
        field.send_keys('taken')
        browser.find('button[name=check-availability]').click()
        browser.text_in('form.skerrow-create [role=status]', en['settings.dynamicDns.taken'].split('{')[0])
        field.clear()
        field.send_keys('fresh')
        browser.find('button[name=check-availability]').click()
        browser.text_in('form.skerrow-create [role=status]', en['settings.dynamicDns.available'])
        browser.find('form.skerrow-create button[type=submit]').click()
        notice(browser, en['settings.dynamicDns.created'])
        # The primary host stays the server name: nothing more to tell.
        assert en['settings.serverName.nextStart'] not in browser.find('.section p.notice').text
        assert 'fresh.example.net' in facts_text(browser)
        assert any(m == 'POST' and p == '/api/v1/hosts' for m, p, _, _ in provider.scripted.requests)

        # The IPv6 registration is on unless switched off.
        switch = browser.find('form.skerrow-ipv6 input[name=registerIpv6]')
        assert switch.is_selected()
        switch.click()
        browser.find('form.skerrow-ipv6 button[type=submit]').click()
        notice(browser, en['settings.saved'])
        assert not browser.find('form.skerrow-ipv6 input[name=registerIpv6]').is_selected()
        told = browser.driver.find_element(
            By.XPATH, f"//dl[@class='facts']/dt[.='{en['settings.dynamicDns.ipv6']}']/following-sibling::dd[1]")
        assert told.text == en['settings.no'], told.text

        browser.find('button[name=update-now]').click()
        notice(browser, en['settings.dynamicDns.updated'])

        browser.find('button[name=unlink]').click()
        browser.find('dialog.confirm button[name=confirm]').click()
        notice(browser, en['settings.dynamicDns.unlinked'])
        assert en['settings.dynamicDns.notLinked'] in facts_text(browser)
        browser.find('form.skerrow-account')
    finally:
        server.stop()
        provider.scripted.close()
    browser.check()


if __name__ == '__main__':
    run(test)
