#!/usr/bin/env python3
"""Reaching the server from outside, in a real browser, in English, against a scripted
dynamic DNS provider and a scripted UPnP router on loopback: the network page checks the
ports (a repeat and 0 skipped, the open and the closed one told apart) and shows the
address the check saw; a UPnP run is refused while UPnP is off and, once it is on,
forwards the listener port behind a second router and checks it; the server-name page,
while the server is registered with two host names, refuses another name, offers the
registered ones and saves the one chosen, which becomes the registration's primary host;
the backup storage page tells a storage area the disk cannot hold and stores nothing,
and, once the exchange is switched on over a registry file it cannot open, shows above
its form that only the next start tries the file again.

Usage: admin_reachability_test.py <kestrum binary> <artifacts folder>
"""
import json
import os
import re
import socket
import sqlite3
import threading
import urllib.request

from harness import WAIT_SECONDS, By, Scripted, fill, run, texts

PUBLIC_ADDRESS = '93.184.216.34'
ROUTER_ADDRESS = '10.0.0.1'
HOSTS = ['home.example.net', 'hub.example.net']
CLOSED_PORT = 7


def provider_answer(open_ports):
    def answer(method, path, action, body):
        if path == '/api/port-check':
            port = json.loads(body)['port']
            result = 'open' if port in open_ports else 'closed'
            return 200, json.dumps({'port': port, 'result': result, 'ip': PUBLIC_ADDRESS})
        if path == '/api/ip':
            return 200, PUBLIC_ADDRESS
        if path.startswith('/nic/update'):
            return 200, f'good {PUBLIC_ADDRESS}'
        if path == '/api/v1/hosts' and method == 'GET':
            return 200, json.dumps({'hosts': [{'fqdn': host, 'hostname': host.split('.')[0],
                                               'ipv4': PUBLIC_ADDRESS, 'status': 'active'}
                                              for host in HOSTS], 'limit': 5})
        return 404, '{"error":"not_found"}'
    return answer


def router_answer(method, path, action, body):
    if method == 'GET':
        return 200, ('<root><device><serviceList><service><serviceType>urn:schemas-upnp-org:'
                     'service:WANIPConnection:1</serviceType><controlURL>/ctl/IPConn</controlURL>'
                     '</service></serviceList></device></root>')
    if '#GetExternalIPAddress' in action:
        return 200, ('<u:GetExternalIPAddressResponse><NewExternalIPAddress>' + ROUTER_ADDRESS +
                     '</NewExternalIPAddress></u:GetExternalIPAddressResponse>')
    return 200, '<s:Envelope/>'


class Ssdp:
    """Answers every search on a loopback UDP port with the router's description."""

    def __init__(self, location):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind(('127.0.0.1', 0))
        self.socket.settimeout(0.2)
        self.port = self.socket.getsockname()[1]
        self.reply = ('HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n'
                      f'LOCATION: {location}\r\n\r\n').encode()
        self.stopped = threading.Event()
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while not self.stopped.is_set():
            try:
                _, sender = self.socket.recvfrom(2048)
            except (socket.timeout, OSError):
                continue
            self.socket.sendto(self.reply, sender)

    def close(self):
        self.stopped.set()


def call(server, method, path, body=None):
    """One administration request from the administrator's own machine: (status, JSON)."""
    host = f'127.0.0.1:{server.admin_port}'
    headers = {'Origin': f'http://{host}', 'Accept': 'application/json'}
    data = None
    if body is not None:
        headers['Content-Type'] = 'application/json'
        data = json.dumps(body).encode()
    request = urllib.request.Request(server.url(path), data=data, method=method, headers=headers)
    try:
        with urllib.request.urlopen(request, timeout=WAIT_SECONDS) as answer:
            return answer.status, json.loads(answer.read() or b'null')
    except urllib.error.HTTPError as error:
        return error.code, json.loads(error.read() or b'null')


def cells(browser, port):
    return [cell.text for cell in browser.driver.find_elements(
        By.CSS_SELECTOR, f'table.port-results tr.port-result[data-port="{port}"] td')]


def network_page(browser, server, router, en):
    port = server.open_nap_port
    browser.get(server.url('/admin/settings/network'))
    ports = browser.find('form.port-checks [name=ports]')
    ports.send_keys(f'{port}, {port} 0, {CLOSED_PORT}')
    browser.find('button[name=verify-ports]').click()
    browser.text_in('form.port-checks [role=status]', en['settings.network.done'])
    shown = browser.driver.find_elements(By.CSS_SELECTOR, 'table.port-results tr.port-result')
    assert [row.get_attribute('data-port') for row in shown] == [str(port), str(CLOSED_PORT)]
    assert cells(browser, port) == [str(port), '—', en['settings.network.reachability.reachable']]
    assert cells(browser, CLOSED_PORT)[2] == en['settings.network.reachability.closed']
    # The check told the server its external address.
    browser.text_in('.external-address', PUBLIC_ADDRESS)
    browser.text_in('.external-address', en['settings.network.sourceSkerrow'])

    # Refused while UPnP is off; the router is not asked.
    browser.expect_error(r'/api/v1/admin/settings/upnp/run .* status of 409')
    browser.find('button[name=upnp-run]').click()
    browser.text_in('form.port-checks [role=status]', en['management.errors.upnp_disabled'])
    assert not any('#AddPortMapping' in request[2] for request in router.requests)

    browser.get(server.url('/admin/settings/upnp'))
    browser.find('form.settings-form [name=enabled]').click()
    browser.find('form.settings-form button[type=submit]').click()
    browser.text_in('form.settings-form [role=status]', en['settings.saved'])

    browser.get(server.url('/admin/settings/network'))
    browser.find('button[name=upnp-run]').click()
    browser.text_in('form.port-checks [role=status]', en['settings.network.done'])
    assert cells(browser, port) == [str(port), fill(en['settings.network.mapping.behindNat'], address=ROUTER_ADDRESS),
                                    en['settings.network.reachability.reachable']]
    assert any('#AddPortMapping' in request[2] and f'<NewExternalPort>{port}<' in request[3]
               for request in router.requests)


def server_name_page(browser, server, en):
    assert call(server, 'PUT', '/api/v1/admin/skerrow/account',
                {'email': 'me@example.org', 'password': 'secret pw'})[0] == 200
    assert call(server, 'PUT', '/api/v1/admin/skerrow/host', {'fqdns': HOSTS})[0] == 200

    browser.get(server.url('/admin/settings/server-name'))
    name = browser.find('form.server-name [name=serverName]')
    browser.wait.until(lambda d: name.get_attribute('value') == HOSTS[0])
    name.clear()
    name.send_keys('other.example.net')
    browser.expect_error(r'/api/v1/admin/settings/server-name .* status of 409')
    browser.find('form.server-name button[type=submit]').click()
    browser.text_in('form.server-name [role=status]', en['management.errors.server_name_linked_to_skerrow'])
    browser.text_in('form.server-name .host-choice', fill(en['settings.serverName.linked'], fqdn=HOSTS[0]))
    offered = browser.driver.find_elements(By.CSS_SELECTOR, '.host-choice button[name=use-host]')
    assert [button.get_attribute('data-host') for button in offered] == HOSTS
    assert call(server, 'GET', '/api/v1/admin/settings/server-name')[1]['serverName'] == HOSTS[0]

    browser.find(f'.host-choice button[data-host="{HOSTS[1]}"]').click()
    browser.text_in('form.server-name [role=status]', en['settings.saved'])
    browser.gone('form.server-name .host-choice')
    assert name.get_attribute('value') == HOSTS[1]
    assert call(server, 'GET', '/api/v1/admin/settings/server-name')[1]['serverName'] == HOSTS[1]
    assert call(server, 'GET', '/api/v1/admin/skerrow')[1]['primary'] == HOSTS[1]
    assert not any('secret pw' in line for line in server.err_lines)


def backup_page(browser, server, en):
    folder = os.path.join(server.folder, 'storage')
    os.makedirs(folder)
    before = call(server, 'GET', '/api/v1/admin/settings/vwb-backup')[1]
    browser.get(server.url('/admin/settings/vwb-backup'))
    form = 'form.settings-form'
    for switch in ('enabled', 'serverStorageEnabled'):
        box = browser.find(f'{form} [name={switch}]')
        if not box.is_selected():
            box.click()
    for field, value in (('serverStorageBytes', '1000000000000000'), ('serverStorageDirectory', folder)):
        entry = browser.find(f'{form} [name={field}]')
        entry.clear()
        entry.send_keys(value)
    browser.expect_error(r'/api/v1/admin/settings/vwb-backup .* status of 422')
    browser.find(f'{form} button[type=submit]').click()
    with_max = en['settings.vwbBackup.unreservedMax']
    told = (re.escape(with_max).replace(re.escape('{errorId}'), 'disk-full')
            .replace(re.escape('{maxBytes}'), r'\d+'))
    browser.wait.until(lambda d: re.fullmatch(told, d.find_element(By.CSS_SELECTOR, f'{form} [role=status]').text))
    after = call(server, 'GET', '/api/v1/admin/settings/vwb-backup')[1]
    assert after == before, (before, after)

    # The registry file is of a newer schema (see the start): switched on without server
    # storage the save goes through, the open fails, and the state above the form says
    # that saving again does not retry it.
    browser.find(f'{form} [name=serverStorageEnabled]').click()
    browser.find(f'{form} button[type=submit]').click()
    browser.text_in(f'{form} [role=status]', en['settings.saved'])
    browser.text_in('section.status-above', 'unknown-version')
    browser.text_in('section.status-above', en['settings.backupStatus.retryAtStart'])
    status = call(server, 'GET', '/api/v1/admin/settings/vwb-backup/status')[1]
    assert status['state'] == 'unavailable' and status['errorId'] == 'unknown-version', status


def newer_backup_registry(server):
    """A backup registry file of a schema newer than this server's, which it never opens."""
    connection = sqlite3.connect(os.path.join(server.root, 'vwb-backup.sqlite'))
    connection.execute('PRAGMA user_version = 8')
    connection.commit()
    connection.close()


def test(kestrum, browser):
    en = texts('en')
    server = kestrum()
    provider = Scripted(provider_answer({server.open_nap_port}))
    router = Scripted(router_answer)
    ssdp = Ssdp(router.origin + '/rootDesc.xml')
    try:
        server.set_ui_locale('en')
        newer_backup_registry(server)
        server.start(env={'KESTRUM_SKERROW_ORIGIN': provider.origin,
                          'KESTRUM_SKERROW_IPV6_ORIGIN': provider.origin,
                          'KESTRUM_SKERROW_OFFLINE': None,
                          'KESTRUM_UPNP_SSDP_TARGET': f'127.0.0.1:{ssdp.port}'})
        network_page(browser, server, router, en)
        server_name_page(browser, server, en)
        backup_page(browser, server, en)
    finally:
        server.stop()
        ssdp.close()
        router.close()
        provider.close()


if __name__ == '__main__':
    run(test)
