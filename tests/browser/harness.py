"""What the browser tests share: a real `kestrum serve` on a fresh data root, a headless
Chromium with a fresh profile that talks only to 127.0.0.1, and the checks every test
makes (no console error, no Content-Security-Policy report).

A test script is run as `<script> <kestrum binary> <artifacts folder>` and calls
run(test) with a function of (kestrum, browser). On failure the test's screenshot, page
source, console log and the server's standard error are kept in
<artifacts folder>/<script name>/; a passing run leaves nothing behind but the
screenshots the test keeps on purpose (Browser.keep_screenshot), for a person to look at.

Without Debian's chromium, chromium-driver or python3-selenium a test says so and exits
77, which ctest reports as skipped.
"""
import base64
import fcntl
import http.server
import json
import os
import random
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.request

SKIP = 77
WAIT_SECONDS = 60
POLL_SECONDS = 0.1
LOCALES = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'web', 'locales')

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
    from selenium.common.exceptions import (StaleElementReferenceException, TimeoutException,
                                            WebDriverException)
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions as ready
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    webdriver = None

    class StaleElementReferenceException(Exception):
        """Stands in when selenium is missing (no browser test runs then)."""



def texts(locale):
    """The page's built-in texts of `locale` ("en" or "ja"): <locale>.json and its parts."""
    table = {}
    for name in sorted(os.listdir(LOCALES)):
        if name == f'{locale}.json' or (name.startswith(f'{locale}.') and name.endswith('.json')):
            with open(os.path.join(LOCALES, name), encoding='utf-8') as f:
                table.update(json.load(f))
    return table


def fill(text, **args):
    """`text` with its {name} placeholders filled as the page fills them: {product} is
    the product name unless given."""
    args.setdefault('product', 'KESTRUM Server')
    for name, value in args.items():
        text = text.replace('{' + name + '}', str(value))
    return text


_held_ports = []  # lock files kept open: each lock lasts as long as this process


def _system_chosen_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def free_port():
    """A free port on 127.0.0.1 that no other test process chooses while this one runs.
    A port from the system's own range could be handed to any bind to port 0 or any
    outgoing connection on the machine in the seconds before the server binds it (a
    server that cannot bind its OpenNap port starts without it), so the port lies below
    that range, and a lock file in $TMPDIR/kestrum-test-ports (/tmp without TMPDIR) keeps
    the other test processes, of any build, from choosing it too (the same rule and the
    same folder as the end-to-end tests' free_loopback_port)."""
    lowest = 10000
    try:
        with open('/proc/sys/net/ipv4/ip_local_port_range') as f:
            end = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        end = 0
    if end <= lowest + 1000:
        return _system_chosen_port()
    locks = os.path.join(os.environ.get('TMPDIR') or '/tmp', 'kestrum-test-ports')
    os.makedirs(locks, exist_ok=True)
    for _ in range(1000):
        port = random.randrange(lowest, end)
        held = os.open(os.path.join(locks, str(port)), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
        try:
            fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
            with socket.socket() as s:
                s.bind(('127.0.0.1', port))
        except OSError:
            os.close(held)
            continue
        _held_ports.append(held)
        return port
    return _system_chosen_port()


class Kestrum:
    """`kestrum serve` on a data root made by `kestrum init`, with an OpenNap listener on a
    free loopback port that admits unregistered users (a fresh root would bind the fixed
    default port, which tests running side by side would fight over). With `defaults`
    nothing is set: the server starts with what a new operator's first run finds, the
    OpenNap listener on the default port, until the test moves it."""

    def __init__(self, binary, scratch, name='server', defaults=False):
        self.binary = binary
        self.folder = os.path.join(scratch, name)
        self.root = os.path.join(self.folder, 'root')
        self.config = os.path.join(self.folder, 'config')
        self.process = None
        self.admin_port = None
        self.open_nap_port = free_port()
        self.err_lines = []
        os.makedirs(self.folder)
        subprocess.run([binary, 'init', '--data-dir', self.root], cwd=self.folder, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        # A registered login's password check waits on the blocking pool, which a busy
        # machine can hold up for seconds: the login timeout leaves room for that.
        runtime = {'serverFqdn': 'browser.example', 'maxSessions': 8, 'maxPayload': 8192,
                   'loginTimeoutMillis': 20000, 'protocolLocale': 'en', 'allowUnregistered': True,
                   'commonPassword': {'mode': 'disabled'}, 'unregisteredLevel': 1,
                   'announcementEnabled': False, 'updateCheckEnabled': False, 'motd': ''}
        listeners = {'endpoints': [{'address': '127.0.0.1', 'port': self.open_nap_port}]}
        identity = {'serverId': '0f8fad5b-d9cb-469f-a165-70867728950e'}
        rows = () if defaults else (('open_nap_listeners', listeners), ('open_nap_runtime', runtime),
                                    ('server_identity', identity))
        with self.database() as db:
            for section, value in rows:
                db.execute("INSERT INTO app_settings (section, revision, json_value, updated_at, "
                           "updated_by) VALUES (?, 1, ?, '2026-01-01T00:00:00.000Z', 'browser')",
                           (section, json.dumps(value)))
            db.execute("UPDATE server_link_settings SET meta_ports = '' WHERE id = 1")

    def database(self):
        """The main database, for a change the page offers no way to make; the
        connection commits when the `with` block ends."""
        return sqlite3.connect(os.path.join(self.root, 'main.sqlite'), timeout=30)

    def set_ui_locale(self, locale):
        with self.database() as db:
            db.execute("INSERT INTO app_settings (section, revision, json_value, updated_at, "
                       "updated_by) VALUES ('management_ui', 1, ?, '2026-01-01T00:00:00.000Z', "
                       "'browser') ON CONFLICT (section) DO UPDATE SET json_value = excluded.json_value, "
                       "revision = revision + 1", (json.dumps({'locale': locale}),))

    def start(self, *extra, env=None, admin_port=0):
        """Starts the server; `env` sets further environment variables (None removes
        one), such as the loopback origin of a scripted provider. The administration
        listener takes a port the system chooses, which a restart chooses anew, unless
        `admin_port` fixes it (free_port())."""
        # The desktop autostart entry the page may register goes into the test's folder,
        # never into the user's own configuration.
        environment = dict(os.environ, XDG_CONFIG_HOME=self.config)
        # Nor does it search the local network for a router: its SSDP search goes to a
        # loopback port where nothing answers.
        environment.setdefault('KESTRUM_UPNP_SSDP_TARGET', '127.0.0.1:9')
        # The dynamic DNS provider is never contacted from a test (a scripted one on
        # loopback aside).
        environment.setdefault('KESTRUM_SKERROW_OFFLINE', '1')
        for name, value in (env or {}).items():
            if value is None:
                environment.pop(name, None)
            else:
                environment[name] = value
        self.process = subprocess.Popen(
            [self.binary, 'serve', '--data-root', self.root, '--admin-bind', f'127.0.0.1:{admin_port}', *extra],
            cwd=self.folder, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
            env=environment)
        # Ready once it has printed its version line; the administration address comes
        # before it.
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            line = self.process.stderr.readline()
            if not line:
                break
            self.err_lines.append(line)
            found = re.search(r'"address":"127\.0\.0\.1:(\d+)","stage":"bind-admin","state":"listening"',
                              line)
            if found:
                self.admin_port = int(found.group(1))
            if self.admin_port is not None and re.match(r'KESTRUM Server \S+ \(', line):
                # Keep reading, so a full pipe never stalls the server.
                threading.Thread(target=self._drain, daemon=True).start()
                return self
        self.process.kill()
        raise AssertionError('the server did not become ready:\n' + ''.join(self.err_lines))

    def _drain(self):
        for line in self.process.stderr:
            self.err_lines.append(line)

    def url(self, path):
        return f'http://127.0.0.1:{self.admin_port}{path}'

    def wait_exit(self, seconds=WAIT_SECONDS):
        return self.process.wait(timeout=seconds)

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=WAIT_SECONDS)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def named_server(kestrum, which, identity):
    """A server made by `kestrum(which)` under its own server name, console user and
    server id (`identity`, a tuple of the three), as linked servers and guild peers need."""
    server = kestrum(which)
    name, console, server_id = identity
    with server.database() as db:
        db.execute("UPDATE app_settings SET json_value = json_set(json_value, '$.serverFqdn', ?, "
                   "'$.consoleUsername', ?) WHERE section = 'open_nap_runtime'", (name, console))
        db.execute("UPDATE app_settings SET json_value = json_set(json_value, '$.serverId', ?) "
                   "WHERE section = 'server_identity'", (server_id,))
    return server


def logged(server, part):
    """Whether a line holding `part` reaches the server's standard error within the wait."""
    deadline = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < deadline:
        if any(part in line for line in server.err_lines):
            return True
        time.sleep(0.1)
    return False


def admin_api(server, method, path, body):
    """A change through the password-free loopback access; the answer's status."""
    request = urllib.request.Request(server.url(path), data=json.dumps(body).encode(), method=method,
                                     headers={'Content-Type': 'application/json', 'Origin': server.url('')})
    with urllib.request.urlopen(request, timeout=WAIT_SECONDS) as answer:
        return answer.status


def tls_fingerprint(server):
    """The fingerprint of the self-signed certificate the server made at its first start,
    as a linked server pins it."""
    for line in server.err_lines:
        found = re.search(r'KESTRUM_OPEN_NAP_TLS_SELF_SIGNED_CREATED.*fingerprint=([0-9a-f]{64})', line)
        if found:
            return found.group(1)
    raise AssertionError('no certificate fingerprint:\n' + ''.join(server.err_lines))


def submit(browser, form, **fields):
    """Fills the fields of form.<form> by name and submits it."""
    for name, value in fields.items():
        field = browser.find(f'form.{form} [name={name}]')
        field.clear()
        field.send_keys(value)
    browser.find(f'form.{form} button[type=submit]').click()


# The Argon2id hash of ACCOUNT_PASSWORD as the account store writes it.
ACCOUNT_PASSWORD = 'e2e-secret'
ACCOUNT_HASH = ('$argon2id$v=19$m=19456,t=2,p=1$a2VzdHJ1bS1lMmUtc2FsdA$'
                'zGoioHUDVKnQem/UQBT9kBLYn4BtPmzNfG4lq4xECxQ')


def account_uuid(account_id):
    """The account id as the server stores one: the 16 bytes of a version-4 UUID. A number
    becomes the UUID 0a000000-0000-4000-8000-<the number in 12 hex digits>; 16 bytes
    must already carry the version and variant bits. Anything else is the test's fault."""
    if isinstance(account_id, int):
        if not 0 <= account_id < 1 << 48:
            raise ValueError(f'account number {account_id} out of range')
        return bytes.fromhex('0a000000000040008000') + account_id.to_bytes(6, 'big')
    if (isinstance(account_id, (bytes, bytearray)) and len(account_id) == 16
            and account_id[6] >> 4 == 4 and account_id[8] >> 6 == 2):
        return bytes(account_id)
    raise ValueError(f'not an account id the server would store: {account_id!r}')


def add_account(server, account_id, name, level):
    """A registered account with every row one has, its password ACCOUNT_PASSWORD; the id
    a number or a UUID's 16 bytes (account_uuid). Answers the id as stored."""
    account_id = account_uuid(account_id)
    with server.database() as db:
        db.execute("INSERT INTO users (id, username, username_key, username_key_version, "
                   "password_hash, password_kind, level, enabled, created_at, updated_at, "
                   "created_by) VALUES (?, ?, ?, 1, ?, 'normal', ?, 1, 10, 10, 'browser')",
                   (account_id, name, name.lower(), ACCOUNT_HASH, level))
        db.execute("INSERT INTO user_state (user_id, generic_wallop_preference) VALUES (?, 'visible')",
                   (account_id,))
        db.execute("INSERT INTO user_link_sync (user_id, downloads, uploads, last_seen, state_bits, "
                   "created, created_by, last_set_by) VALUES (?, 0, 0, 0, 0, 10, 'browser', 'browser')",
                   (account_id,))
        db.execute("INSERT INTO registration_presence (user_id, present) VALUES (?, 1)", (account_id,))
        db.execute("INSERT INTO point_accounts (user_id, balance, updated_at) VALUES "
                   "(?, 0, '2026-01-01T00:00:00.000Z')", (account_id,))
    return account_id


class Scripted:
    """An HTTP server on loopback answering each request with answer(method, path, body)
    -> (status, text); every request is kept as (method, path, SOAPAction, body)."""

    def __init__(self, answer):
        self.requests = []
        scripted = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def handle_one(self, method):
                length = int(self.headers.get('Content-Length') or 0)
                body = self.rfile.read(length).decode(errors='replace')
                scripted.requests.append((method, self.path, self.headers.get('SOAPAction', ''), body))
                status, text = answer(method, self.path, self.headers.get('SOAPAction', ''), body)
                payload = text.encode()
                self.send_response(status)
                self.send_header('Content-Length', str(len(payload)))
                self.send_header('Connection', 'close')
                self.end_headers()
                self.wfile.write(payload)

            def do_GET(self):
                self.handle_one('GET')

            def do_POST(self):
                self.handle_one('POST')

            def do_PUT(self):
                self.handle_one('PUT')

            def do_DELETE(self):
                self.handle_one('DELETE')

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
        self.origin = f'http://127.0.0.1:{self.server.server_address[1]}'
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class OpenNapClient:
    """A logged-in OpenNap user, so the server has someone to disconnect or to type a
    command as."""

    def __init__(self, port, nick, password='secret'):
        self.socket = socket.create_connection(('127.0.0.1', port), timeout=WAIT_SECONDS)
        self.send(2, f'{nick} {password} 0 "browser test 1.0" 3')
        header = self._read(4)
        kind = int.from_bytes(header[2:4], 'little')
        self._read(int.from_bytes(header[0:2], 'little'))
        if kind != 3:
            raise AssertionError(f'the login of {nick} was answered with type {kind}')

    def send(self, kind, text):
        payload = text.encode()
        self.socket.sendall(len(payload).to_bytes(2, 'little') + kind.to_bytes(2, 'little') + payload)

    def frame(self):
        """The next frame the server sent: (type, payload text)."""
        header = self._read(4)
        payload = self._read(int.from_bytes(header[0:2], 'little'))
        return int.from_bytes(header[2:4], 'little'), payload.decode(errors='replace')

    def wait_for(self, kind, matches):
        """Reads frames until one of type `kind` whose payload `matches` (a function of
        the text) accepts; that payload."""
        while True:
            got, payload = self.frame()
            if got == kind and matches(payload):
                return payload

    def _read(self, count):
        data = b''
        while len(data) < count:
            chunk = self.socket.recv(count - len(data))
            if not chunk:
                raise AssertionError('the server closed the OpenNap connection')
            data += chunk
        return data

    def close(self):
        self.socket.close()


# Records, before any script of the page runs (the page's own policy cannot block a
# script the driver adds), the page's Content-Security-Policy violations and the answers
# of the authentication check's busy state: a 503 "admin_authentication_unavailable",
# which the check gives at once while its few credential re-checks are all running or a
# password is being written. The page asks again past such an answer (its events socket
# opens again), and shows it only when it lasts; Chromium still logs each one as a console error, which check() then
# lets pass. The records are kept in the tab's session storage, not in the document: the
# console keeps its lines across a reload or a step to another page of the server, so
# the records that excuse them must outlive the document too.
PAGE_RECORDER = """
const recordKey = 'kestrum-test-records';
const record = (kind, value) => {
  try {
    const records = JSON.parse(window.sessionStorage.getItem(recordKey) || '{"csp":[],"busy":[]}');
    records[kind].push(value);
    window.sessionStorage.setItem(recordKey, JSON.stringify(records));
  } catch (error) {
    // no storage on this document (about:blank): nothing of the server's is shown there
  }
};
document.addEventListener('securitypolicyviolation', (event) => {
  record('csp', event.violatedDirective + ' ' + event.blockedURI);
});
const pageFetch = window.fetch;
window.fetch = async (...args) => {
  const response = await pageFetch(...args);
  if (response.status === 503) {
    try {
      const body = await response.clone().json();
      if (body && body.error === 'admin_authentication_unavailable') {
        record('busy', response.url);
      }
    } catch (error) {
      // not a JSON answer: not the check's
    }
  }
  return response;
};
"""


class Browser:
    """Headless Chromium on a fresh profile. Every console message is kept; check()
    fails on an error among them (except those a step declared with expect_error) and
    on a recorded CSP report."""

    def __init__(self, profile):
        options = webdriver.ChromeOptions()
        options.binary_location = shutil.which('chromium')
        for argument in ('--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage',
                         f'--user-data-dir={profile}', '--no-first-run', '--no-default-browser-check',
                         '--disable-background-networking', '--disable-component-update',
                         '--disable-sync', '--disable-extensions', '--disable-default-apps',
                         '--window-size=1280,900',
                         # Any name but the loopback address resolves to nothing, and
                         # everything but loopback goes to a proxy that is not there, so
                         # nothing leaves the machine.
                         '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
                         '--proxy-server=http://127.0.0.1:9'):
            options.add_argument(argument)
        options.set_capability('goog:loggingPrefs', {'browser': 'ALL'})
        # The driver service takes a free port and then binds it: when tests start in
        # parallel another process can take that port between the two, and the service
        # exits at once. A new service picks another port.
        for attempt in range(3):
            try:
                self.driver = webdriver.Chrome(service=Service(shutil.which('chromedriver')),
                                               options=options)
                break
            except WebDriverException as error:
                if attempt == 2 or 'unexpectedly exited' not in str(error):
                    raise
                time.sleep(1)
        self.driver.execute_cdp_cmd('Page.addScriptToEvaluateOnNewDocument', {'source': PAGE_RECORDER})
        # Selenium looks again every half second by default, and most waits here are on a
        # page that is ready a few milliseconds after the first look. A look that finds
        # an element the page then redraws before the read (a live figure replaced by the
        # next metrics document, a list refreshed) looks again instead of failing.
        self.wait = WebDriverWait(self.driver, WAIT_SECONDS, poll_frequency=POLL_SECONDS,
                                  ignored_exceptions=(StaleElementReferenceException,))
        self.console = []
        self.expected = []
        self.csp_reports = []
        self.busy_answers = []

    def expect_error(self, pattern):
        """A console error matching `pattern` (a regular expression) is part of the
        step: a refused sign-in's 401, say."""
        self.expected.append(re.compile(pattern))

    def collect(self):
        self.console.extend(self.driver.get_log('browser'))
        try:
            records = self.driver.execute_script(
                "const key = 'kestrum-test-records'; const r = window.sessionStorage.getItem(key);"
                ' window.sessionStorage.removeItem(key); return r;')
        except Exception:  # a page that is going away, or one without storage
            records = None
        if records:
            records = json.loads(records)
            self.csp_reports.extend(records['csp'])
            self.busy_answers.extend(records['busy'])

    def check(self):
        """Fails on a console error or a CSP report seen so far."""
        self.collect()
        busy = list(self.busy_answers)

        def busy_answer(message):
            # The console's line for one recorded busy answer: "<url> - Failed to load
            # resource: the server responded with a status of 503 (...)".
            url, _, rest = message.partition(' - ')
            if 'status of 503' in rest and url in busy:
                busy.remove(url)
                return True
            return False

        def busy_socket(message):
            # The events socket's upgrade meets the same busy check; the page opens the
            # socket again two seconds later. A handshake cannot carry the answer's body
            # to the page, so the line is taken for the busy answer by its status alone.
            return 'events/ws' in message and 'Unexpected response code: 503' in message

        errors = [entry['message'] for entry in self.console if entry['level'] == 'SEVERE'
                  and not any(p.search(entry['message']) for p in self.expected)
                  and not busy_answer(entry['message']) and not busy_socket(entry['message'])]
        assert not errors, f'console errors: {errors}'
        assert not self.csp_reports, f'Content-Security-Policy reports: {self.csp_reports}'

    def get(self, url):
        self.collect()
        self.driver.get(url)

    def find(self, css):
        return self.wait.until(ready.visibility_of_element_located((By.CSS_SELECTOR, css)))

    def click_within(self, css, inner):
        """Clicks `inner` inside the element `css`, finding both again when the page redrew
        them between the look and the click (a live update of a list)."""
        self.wait.until(lambda d: self.find(css).find_element(By.CSS_SELECTOR, inner).click() or True)

    def text_of(self, css):
        """The text of the visible element `css`, found again when the page redrew it
        between the look and the read (a live figure)."""
        return self.wait.until(lambda d: [self.find(css).text])[0]

    def text_in(self, css, text):
        self.wait.until(ready.text_to_be_present_in_element((By.CSS_SELECTOR, css), text))

    def gone(self, css):
        self.wait.until(ready.invisibility_of_element_located((By.CSS_SELECTOR, css)))

    def lang(self, locale):
        self.wait.until(lambda d: d.execute_script('return document.documentElement.lang') == locale)

    def keep(self, folder):
        os.makedirs(folder, exist_ok=True)
        try:
            self.driver.save_screenshot(os.path.join(folder, 'screenshot.png'))
            with open(os.path.join(folder, 'page.html'), 'w', encoding='utf-8') as f:
                f.write(self.driver.page_source)
            self.collect()
        except Exception as error:  # keep what can be kept
            print(f'could not keep the page: {error}')
        with open(os.path.join(folder, 'console.log'), 'w', encoding='utf-8') as f:
            for entry in self.console:
                f.write(f"{entry.get('level')} {entry.get('message')}\n")
            for report in self.csp_reports:
                f.write(f'CSP {report}\n')

    def keep_screenshot(self, name):
        """The whole page (up to a height worth looking at) as <artifacts>/<name>.png,
        kept whether the test passes or fails."""
        folder = getattr(self, 'artifacts', None)
        if folder is None:
            return
        os.makedirs(folder, exist_ok=True)
        size = self.driver.execute_cdp_cmd('Page.getLayoutMetrics', {})['cssContentSize']
        shot = self.driver.execute_cdp_cmd('Page.captureScreenshot', {
            'format': 'png', 'captureBeyondViewport': True,
            'clip': {'x': 0, 'y': 0, 'width': size['width'], 'height': min(size['height'], 4000), 'scale': 1}})
        with open(os.path.join(folder, f'{name}.png'), 'wb') as f:
            f.write(base64.b64decode(shot['data']))

    def quit(self):
        self.driver.quit()


def run(test):
    """Runs test(kestrum, browser): `kestrum(name)` makes a server (started by its
    start()), stopped when the test ends. Exits 0, 1 on failure, 77 when skipped."""
    if webdriver is None:
        print('skipped: python3-selenium is not installed')
        sys.exit(SKIP)
    if shutil.which('chromium') is None or shutil.which('chromedriver') is None:
        print('skipped: chromium and chromium-driver are not installed')
        sys.exit(SKIP)
    binary = os.path.abspath(sys.argv[1])
    name = os.path.splitext(os.path.basename(sys.argv[0]))[0]
    artifacts = os.path.join(os.path.abspath(sys.argv[2]), name)
    shutil.rmtree(artifacts, ignore_errors=True)
    scratch = tempfile.mkdtemp(prefix=f'kestrum-{name}-')
    servers = []
    browser = None

    def kestrum(server_name='server', defaults=False):
        server = Kestrum(binary, scratch, server_name, defaults)
        servers.append(server)
        return server

    failed = False
    try:
        browser = Browser(os.path.join(scratch, 'profile'))
        browser.artifacts = artifacts
        test(kestrum, browser)
        browser.check()
    except Exception:
        failed = True
        traceback.print_exc()
        if browser is not None:
            browser.keep(artifacts)
        print(f'kept the screenshot, page source and console log in {artifacts}')
    finally:
        if browser is not None:
            browser.quit()
        for server in servers:
            server.stop()
            if failed:
                os.makedirs(artifacts, exist_ok=True)
                with open(os.path.join(artifacts, f'{os.path.basename(server.folder)}.stderr'), 'w',
                          encoding='utf-8') as f:
                    f.writelines(server.err_lines)
        shutil.rmtree(scratch, ignore_errors=True)
    if failed:
        sys.exit(1)
    print('passed')
