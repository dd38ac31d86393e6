#!/usr/bin/env python3
"""The layout of the page in a real browser window of 1280 by 800, in Japanese and
English: no view or settings section is wider than the window, nor any table in it
(the registered users with their row buttons, the bans, the operations view's figures
included); no live figure breaks across lines there, nor a little narrower; the login
section's status above its form is a box whose heading does not head the form; in the
list views the page-size select keeps its own width, each check box sits on the line of
its label, and the add forms lay their fields out in rows instead of one full-width
column; a settings section low in the side list is in view once opened
from it, and every settings section has a window title of its own.

The list views' screenshots are kept as the test's artefacts (<locale>-<page>.png). With
KESTRUM_SCREENSHOTS set to a folder, a screenshot of every view and settings section in
both languages is written there, for a person to look at.

Usage: admin_layout_test.py <kestrum binary> <artifacts folder>
"""
import os

from harness import By, OpenNapClient, add_account, admin_api, run, texts

LISTS = ['/admin/users/online', '/admin/users/registered', '/admin/channels', '/admin/bans',
         '/admin/linked-servers', '/admin/guild']
# The add forms of the list views, by their view.
ADD_FORMS = {'/admin/users/registered': 'form.account-create', '/admin/channels': 'form.channel-edit',
             '/admin/bans': 'form.ban-add', '/admin/linked-servers': 'form.link-server-edit',
             '/admin/guild': 'form.guild-peer-edit'}
OTHER = ['/admin/operations', '/admin/chat']

BOX = 'const r = arguments[0].getBoundingClientRect(); return [r.left, r.top, r.width, r.height];'


def rect(browser, element):
    return browser.driver.execute_script(BOX, element)


def screenshot(browser, locale, path):
    folder = os.environ.get('KESTRUM_SCREENSHOTS')
    if folder:
        kept = browser.artifacts
        browser.artifacts = folder
        try:
            browser.keep_screenshot(f"{locale}-{path.strip('/').replace('/', '-')}")
        finally:
            browser.artifacts = kept


# The tables that reach past the window's right edge, and the page itself when it is
# wider than the window.
TOO_WIDE = """
const width = document.documentElement.clientWidth;
const wide = [...document.querySelectorAll('table')]
  .filter((table) => table.getClientRects().length > 0 && table.getBoundingClientRect().right > width + 0.5)
  .map((table) => `table.${table.className} ${Math.round(table.getBoundingClientRect().right)}`);
if (document.documentElement.scrollWidth > width) {
  wide.push(`the page ${document.documentElement.scrollWidth}`);
}
return wide;
"""


def check_width(browser, where):
    wide = browser.driver.execute_script(TOO_WIDE)
    assert not wide, f'{where}: wider than the window of 1280: {wide}'


def check_list(browser, path):
    main_width = rect(browser, browser.find('main'))[2]
    for size in browser.driver.find_elements(By.CSS_SELECTOR, 'select[name=page-size]'):
        assert rect(browser, size)[2] < 160, f'{path}: the page-size select is stretched'
    for box in browser.driver.find_elements(By.CSS_SELECTOR, 'main label input[type=checkbox]'):
        if not box.is_displayed():
            continue
        label = box.find_element(By.XPATH, '..')
        left, top, width, height = rect(browser, box)
        label_left, label_top, label_width, label_height = rect(browser, label)
        # Beside its text: one line high, the box at the label's start.
        assert label_height < height + 20, f'{path}: a check box sits above its label ({label.text})'
        assert abs(left - label_left) < 8, f'{path}: a check box is not at its label\'s start ({label.text})'
    form_css = ADD_FORMS.get(path)
    if form_css:
        form = browser.find(form_css)
        fields = [f for f in form.find_elements(By.CSS_SELECTOR, 'label') if f.is_displayed()]
        tops = [round(rect(browser, f)[1]) for f in fields]
        assert len(set(tops)) < len(tops), f'{path}: the add form is one field per line'
        for field in form.find_elements(By.CSS_SELECTOR, 'input[type=text], input[type=number], select'):
            if field.is_displayed():
                assert rect(browser, field)[2] < main_width * 0.6, f'{path}: a field of the add form is full width'


# The live figures whose text breaks across lines: a figure with its unit keeps to one
# line ("0 B/s", "1 of 1,000"); the sentences among them (the levels, a network, the
# machine, a time) may wrap.
BROKEN_FIGURES = """
return [...document.querySelectorAll('.figure-groups dd')]
  .filter((dd) => !dd.classList.contains('sentence'))
  .filter((dd) => { const range = document.createRange(); range.selectNodeContents(dd);
                    return range.getClientRects().length > 1; })
  .map((dd) => `${dd.dataset.figure}: ${dd.textContent}`);
"""


def check_figures(browser, locale):
    """At the window's width and at narrower ones, where three groups still stand side by
    side, no figure breaks across lines."""
    for width in (1280, 1200, 1152):
        browser.driver.set_window_size(width, 800)
        browser.find('dd[data-figure=onlineUsers]')
        broken = browser.driver.execute_script(BROKEN_FIGURES)
        assert not broken, f'{locale} at {width}: figures broken across lines: {broken}'
    browser.driver.set_window_size(1280, 800)


def check_status_box(browser, locale):
    """The login section's status (whether refusal notices reach the operators) is a box
    of its own: its heading does not head the login form below it."""
    heading = browser.find('.status-above h3')
    switch = browser.find('form.settings-form input[name=allowUnregistered]')
    box = heading.find_element(By.XPATH, '..')
    assert not browser.driver.execute_script('return arguments[0].contains(arguments[1])', box, switch), \
        f'{locale}: the login form sits under the status heading'
    assert rect(browser, switch)[1] > sum(rect(browser, box)[1::2]), f'{locale}: the form is not below the status box'


def test(kestrum, browser):
    browser.driver.set_window_size(1280, 800)
    server = kestrum()
    # A capacity of four digits, as a server's default is, for the figures to hold.
    with server.database() as db:
        db.execute("UPDATE app_settings SET json_value = json_set(json_value, '$.maxSessions', 1000) "
                   "WHERE section = 'open_nap_runtime'")
    # Rows to lay out: accounts (one with a long Japanese name), a ban, a linked server.
    for n, (name, level) in enumerate([('dana', 4), ('山田太郎_長い名前のユーザー', 2), ('erin', 1)]):
        add_account(server, bytes.fromhex(f'0A00000000004000800000000000012{n}'), name, level)
    server.start()
    assert admin_api(server, 'POST', '/api/v1/admin/bans',
                     {'username': 'mallory', 'durationSecs': 86400, 'reason': '迷惑行為の繰り返し'}) in (200, 201)
    # Something in the operation log to look at.
    for nick in ('alice', 'bob'):
        client = OpenNapClient(server.open_nap_port, nick)
        client.send(200, 'FILENAME CONTAINS "needle" MAX_RESULTS 10')
        client.wait_for(202, lambda payload: True)  # the end of the search's results
        client.close()
    for locale in ('ja', 'en'):
        words = texts(locale)
        server.set_ui_locale(locale)
        for path in LISTS:
            browser.get(server.url(path))
            browser.lang(locale)
            browser.find('table.list')
            check_list(browser, path)
            check_width(browser, f'{locale} {path}')
            browser.keep_screenshot(f"{locale}-{path.strip('/').replace('/', '-')}")
            screenshot(browser, locale, path)
        for path in OTHER:
            browser.get(server.url(path))
            browser.lang(locale)
            browser.find('main h1')
            if path == '/admin/operations':
                browser.find('ol.live-log li[data-message-key="search.completed"]')
                browser.find('table.series tr[data-series=online_users] svg.chart')
                browser.find('dd[data-figure=onlineUsers]')
                check_figures(browser, locale)
            check_width(browser, f'{locale} {path}')
            screenshot(browser, locale, path)

        browser.get(server.url('/admin/settings'))
        browser.lang(locale)
        browser.find('nav.sections a')
        links = browser.driver.find_elements(By.CSS_SELECTOR, 'nav.sections a')
        ids = [link.get_attribute('href').rsplit('/', 1)[1] for link in links]
        assert len(ids) > 40
        titles = set()
        for section in ids:
            browser.get(server.url(f'/admin/settings/{section}'))
            heading = browser.find('.section h2')
            browser.wait.until(lambda d: d.title.startswith(heading.text))
            titles.add(browser.driver.title)
            check_width(browser, f'{locale} settings/{section}')
            if section == 'login':
                check_status_box(browser, locale)
            screenshot(browser, locale, f'settings/{section}')
        assert len(titles) == len(ids), 'two settings sections share a window title'

        # Opened from the side list, the last section shows its content in view.
        browser.get(server.url('/admin/settings'))
        browser.find('nav.sections a')
        last = browser.driver.find_elements(By.CSS_SELECTOR, 'nav.sections a')[-1]
        browser.driver.execute_script('arguments[0].scrollIntoView()', last)
        title = last.text
        last.click()
        browser.wait.until(lambda d: d.current_url.endswith('/' + ids[-1]))
        browser.text_in('.section h2', title)
        heading = browser.find('.section h2')
        top = rect(browser, heading)[1]
        height = browser.driver.execute_script('return window.innerHeight')
        assert 0 <= top < height / 2, f'the opened section is out of view (top {top})'
        current = browser.find('nav.sections a[aria-current=page]')
        link_top = rect(browser, current)[1]
        assert 0 <= link_top < height, 'the chosen section\'s link is out of view'
        assert words['settings.title'] in browser.driver.title
    browser.check()


if __name__ == '__main__':
    run(test)
