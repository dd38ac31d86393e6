#!/usr/bin/env python3
"""The backup section: an empty list at first, "back up now" adds a generation, and
restoring it (after its confirmation) says that a restart puts it in place, which the
next start does; the copy of the current database the staging made is listed at once. On
a server with a linked server the restore's question also says what linked servers do to
a restored copy, and how a network is taken back.

Usage: admin_backup_test.py <kestrum binary> <artifacts folder>
"""
import os

from harness import By, admin_api, fill, run, texts

SECTION = '/admin/settings/backup'


def test(kestrum, browser):
    ja = texts('ja')
    server = kestrum('backup').start()
    browser.get(server.url(SECTION))
    browser.text_in('p.retention', fill(ja['settings.backup.retention'], days=90))
    browser.text_in('p.empty', ja['settings.backup.none'])

    browser.find('button[name=backup-now]').click()
    browser.text_in('[role=status]', ja['settings.backup.done'])
    rows = browser.driver.find_elements(By.CSS_SELECTOR, 'tr.generation')
    assert len(rows) == 1, len(rows)
    name = rows[0].find_elements(By.TAG_NAME, 'td')[1].text
    assert name.startswith('main-manual-') and name.endswith('.sqlite'), name

    # Restoring asks first and then says a restart is needed.
    browser.find('tr.generation button[name=restore]').click()
    browser.text_in('dialog.confirm h2', ja['settings.backup.restoreHeading'])
    browser.text_in('dialog.confirm p', fill(ja['settings.backup.restoreDetail'], file=name))
    assert not browser.driver.find_elements(By.CSS_SELECTOR, 'dialog.confirm p.note')
    browser.find('dialog.confirm button[name=confirm]').click()
    browser.text_in('[role=status]', ja['settings.backup.staged'])
    # Staging copied the current database first, and the list shows that copy at once.
    listed = [row.find_elements(By.TAG_NAME, 'td')[1].text
              for row in browser.driver.find_elements(By.CSS_SELECTOR, 'tr.generation')]
    assert len(listed) == 2 and name in listed, listed
    assert any(entry.startswith('main-pre-restore-') for entry in listed), listed
    browser.check()
    assert os.path.exists(os.path.join(server.root, 'state', 'pending-restore.sqlite'))

    server.stop()
    server.start()
    assert any('KESTRUM_MAIN_RESTORE_APPLIED restart_generation=new' in line
               for line in server.err_lines), ''.join(server.err_lines)

    # With a linked server the question says that the link-up gives the accounts back.
    assert admin_api(server, 'POST', '/api/v1/admin/linked-servers', {
        'hostname': 'peer.example', 'port': 8888, 'enabled': False, 'password': 'link pass'}) == 201
    browser.get(server.url(SECTION))
    browser.find('tr.generation button[name=restore]').click()
    browser.text_in('dialog.confirm p.note', ja['settings.backup.restoreLinked'])
    browser.find('dialog.confirm button[name=cancel]').click()
    browser.gone('dialog.confirm')
    browser.check()
    server.stop()


if __name__ == '__main__':
    run(test)
