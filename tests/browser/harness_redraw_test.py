#!/usr/bin/env python3
"""The browser tests' looks at a page that redraws what they read, on a stub page instead
of a server: a figure the page keeps replacing (as the operations view replaces its
figures at each metrics document) is read and waited on without meeting a replaced
element.

Usage: harness_redraw_test.py <kestrum binary, unused> <artifacts folder>
"""
import http.server
import threading

from harness import By, run

# The figure is replaced every 50 ms, far more often than a live view redraws, so a
# read that does not look again meets a replaced element within its first few looks.
PAGE = b"""<!doctype html><title>stub</title><dl id=figures></dl>
<script>
let shown = 0;
const figures = document.getElementById('figures');
setInterval(() => {
  shown += 1;
  const figure = document.createElement('dd');
  figure.dataset.figure = 'shown';
  figure.textContent = String(shown);
  figures.replaceChildren(figure);
}, 50);
</script>"""

LOOKS = 30
FIGURE = 'dd[data-figure=shown]'


class StubPage(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header('content-type', 'text/html')
        self.send_header('content-length', str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)

    def log_message(self, *args):
        pass


def test(kestrum, browser):
    stub = http.server.ThreadingHTTPServer(('127.0.0.1', 0), StubPage)
    threading.Thread(target=stub.serve_forever, daemon=True).start()
    try:
        browser.get(f'http://127.0.0.1:{stub.server_address[1]}/page')
        shown = int(browser.text_of(FIGURE))
        for _ in range(LOOKS):
            now = int(browser.text_of(FIGURE))
            assert now >= shown, f'the figure went back from {shown} to {now}'
            shown = now
        # A wait's own look at the page, as the tests write them, across redraws.
        for _ in range(3):
            browser.wait.until(lambda d: int(d.find_element(By.CSS_SELECTOR, FIGURE).text) > shown)
            shown = int(browser.text_of(FIGURE))
    finally:
        stub.shutdown()


if __name__ == '__main__':
    run(test)
