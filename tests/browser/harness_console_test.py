#!/usr/bin/env python3
"""The console check of the browser tests, on a stub page instead of a server: a busy
answer of the authentication check (503 "admin_authentication_unavailable") that the page
asked again past is no error, as many times as it came, also when the page was loaded
again before the console was read; any other 503 still is, and so is a busy answer's
console line beyond the answers the page received.

Usage: harness_console_test.py <kestrum binary, unused> <artifacts folder>
"""
import http.server
import json
import threading

from harness import run

BUSY = json.dumps({'error': 'admin_authentication_unavailable'}).encode()
OTHER = json.dumps({'error': 'import_unavailable'}).encode()

# Each path answers its list in turn, then 200 with an empty object.
ANSWERS = {
    '/busy-twice': [(503, BUSY), (503, BUSY)],
    '/busy-then-reload': [(503, BUSY)],
    '/other': [(503, OTHER)],
}


class StubPage(http.server.BaseHTTPRequestHandler):
    remaining = {}

    def do_GET(self):
        if self.path.startswith('/page'):
            status, body, kind = 200, b'<!doctype html><title>stub</title>', 'text/html'
        else:
            queue = self.remaining.setdefault(self.path, list(ANSWERS.get(self.path, [])))
            status, body = queue.pop(0) if queue else (200, b'{}')
            kind = 'application/json'
        self.send_response(status)
        self.send_header('content-type', kind)
        self.send_header('content-length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def fetch_until_ok(browser, path):
    """Fetches `path` from the page until it answers 200, as the page asks again."""
    return browser.driver.execute_async_script(
        'const done = arguments[arguments.length - 1];'
        '(async () => { for (let i = 0; i < 5; i += 1) {'
        f'  const r = await fetch("{path}"); if (r.ok) {{ done(i); return; }} }}'
        '  done(-1); })();')


def check_fails(browser):
    try:
        browser.check()
    except AssertionError as error:
        return str(error)
    return None


def test(kestrum, browser):
    stub = http.server.ThreadingHTTPServer(('127.0.0.1', 0), StubPage)
    threading.Thread(target=stub.serve_forever, daemon=True).start()
    base = f'http://127.0.0.1:{stub.server_address[1]}'
    try:
        browser.get(base + '/page')
        assert fetch_until_ok(browser, '/busy-twice') == 2
        browser.check()  # both busy answers were the page's to ask past

        # A console line of a busy answer the page never received is not excused.
        browser.console.append({'level': 'SEVERE', 'message': base + '/busy-twice - Failed to load '
                                'resource: the server responded with a status of 503 (x)'})
        assert 'busy-twice' in (check_fails(browser) or ''), 'a third busy line passed'
        browser.console.pop()

        # A busy answer just before a reload: the console keeps its line, and the record
        # that excuses it outlives the document.
        assert fetch_until_ok(browser, '/busy-then-reload') == 1
        browser.driver.refresh()
        browser.check()

        # Another route's 503 stays an error, on a page loaded again too.
        browser.get(base + '/page')
        assert fetch_until_ok(browser, '/other') == 1
        assert '/other' in (check_fails(browser) or ''), 'a 503 of another kind passed'
        browser.expect_error(r'/other - .*status of 503')
    finally:
        stub.shutdown()


if __name__ == '__main__':
    run(test)
