#!/usr/bin/env python3
"""The administration page's sign-in in a real browser.

Usage: admin_sign_in_test.py <kestrum binary>

Starts `kestrum serve` on a fresh data root (loopback, a port the system chooses), sets
an administrator credential through the API (the machine's own password-free access),
then drives headless Chromium: a wrong password is refused on the page, the right one
shows the page with the signed-in name, and signing out shows the sign-in again.

Needs Debian's chromium, chromium-driver and python3-selenium; without them it says so
and exits 77, which ctest reports as skipped.
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

SKIP = 77
PASSWORD = 'browser pass 7'


def skip(reason):
    print(f'skipped: {reason}')
    sys.exit(SKIP)


# Debian's python3-selenium lives beside the system interpreter; an interpreter of its
# own (a virtual environment, pyenv) is pointed at it.
DEBIAN_PACKAGES = '/usr/lib/python3/dist-packages'
try:
    import selenium  # noqa: F401
except ImportError:
    if os.path.isdir(DEBIAN_PACKAGES):
        sys.path.append(DEBIAN_PACKAGES)
try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions as ready
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    skip('python3-selenium is not installed')

CHROMIUM = shutil.which('chromium')
DRIVER = shutil.which('chromedriver')
if CHROMIUM is None or DRIVER is None:
    skip('chromium and chromium-driver are not installed')


def start_server(binary, scratch):
    server = subprocess.Popen(
        [binary, 'serve', '--data-root', os.path.join(scratch, 'root'), '--admin-bind',
         '127.0.0.1:0'],
        cwd=scratch, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        line = server.stderr.readline()
        if not line:
            break
        found = re.search(r'"address":"127\.0\.0\.1:(\d+)".*"state":"listening"', line)
        if found:
            # Keep reading, so a full pipe never stalls the server.
            threading.Thread(target=server.stderr.read, daemon=True).start()
            return server, int(found.group(1))
    server.kill()
    raise RuntimeError('the server did not report its administration address')


def set_credential(port):
    origin = f'http://127.0.0.1:{port}'
    body = json.dumps({'exposure': 'loopback', 'passwordEnabled': True, 'username': 'Admin',
                       'password': PASSWORD}).encode()
    request = urllib.request.Request(
        f'{origin}/api/v1/admin/settings/admin-access', data=body, method='PUT',
        headers={'Content-Type': 'application/json', 'Origin': origin})
    with urllib.request.urlopen(request, timeout=60) as answer:
        assert json.load(answer)['passwordConfigured'] is True


def sign_in(browser, wait, password):
    form = wait.until(ready.visibility_of_element_located((By.CSS_SELECTOR, 'form.sign-in')))
    form.find_element(By.NAME, 'username').send_keys('admin')
    form.find_element(By.NAME, 'current-password').send_keys(password)
    form.find_element(By.CSS_SELECTOR, 'button[type=submit]').click()


def main():
    binary = os.path.abspath(sys.argv[1])
    scratch = tempfile.mkdtemp(prefix='kestrum-browser-')
    server, port = start_server(binary, scratch)
    browser = None
    try:
        set_credential(port)
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for argument in ('--headless=new', '--no-sandbox', '--disable-gpu'):
            options.add_argument(argument)
        browser = webdriver.Chrome(service=Service(DRIVER), options=options)
        wait = WebDriverWait(browser, 60)
        browser.get(f'http://127.0.0.1:{port}/admin/settings')

        sign_in(browser, wait, 'wrong')
        wait.until(ready.text_to_be_present_in_element(
            (By.CSS_SELECTOR, 'form.sign-in .error'), 'wrong'))

        browser.find_element(By.NAME, 'current-password').clear()
        browser.find_element(By.NAME, 'username').clear()
        sign_in(browser, wait, PASSWORD)
        wait.until(ready.text_to_be_present_in_element((By.TAG_NAME, 'nav'),
                                                       'Signed in as Admin'))
        wait.until(ready.text_to_be_present_in_element((By.TAG_NAME, 'main'),
                                                       'Administration access'))

        browser.find_element(By.XPATH, '//nav/button[text()="Sign out"]').click()
        wait.until(ready.visibility_of_element_located((By.CSS_SELECTOR, 'form.sign-in')))
        print('passed')
    finally:
        if browser is not None:
            browser.quit()
        server.send_signal(signal.SIGTERM)
        server.wait(timeout=60)
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == '__main__':
    main()
