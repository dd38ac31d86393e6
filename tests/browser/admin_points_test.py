#!/usr/bin/env python3
"""The points in a real browser, in Japanese and English: the points settings are saved
from their section (the share restrictions included) and read back, a negative amount is
refused;
a registered user's balance is shown from the account's row and adjusted up and down
with a reason, the list shows the new balance, a change below the allowed floor is
refused with its reason, and the operation log tells the adjustment in words.

Usage: admin_points_test.py <kestrum binary> <artifacts folder>
"""
import json

from harness import By, add_account, fill, run, texts

ALICE = bytes.fromhex('0A0000000000400080000000000000A1')


def stored_settings(server):
    with server.database() as db:
        row = db.execute("SELECT json_value FROM app_settings WHERE section = 'points'").fetchone()
    return json.loads(row[0])


def open_points(browser):
    row = browser.find('table.list tbody tr')
    row.find_element(By.CSS_SELECTOR, 'button[name=points]').click()
    return browser.find('dialog.points')


def adjust(browser, dialog, delta, reason):
    field = dialog.find_element(By.NAME, 'point-delta')
    field.clear()
    field.send_keys(delta)
    dialog.find_element(By.NAME, 'point-reason').send_keys(reason)
    dialog.find_element(By.CSS_SELECTOR, 'button[name=adjust-points]').click()


def test(kestrum, browser):
    ja, en = texts('ja'), texts('en')
    server = kestrum()
    add_account(server, ALICE, 'alice', 1)
    server.start()

    # The settings, in Japanese.
    browser.get(server.url('/admin/settings/points'))
    browser.text_in('.section h2', ja['settings.section.points'])
    form = browser.find('form.settings-form')
    # A negative amount is refused before it is sent, and nothing is stored.
    before = stored_settings(server)
    cost = form.find_element(By.NAME, 'acceptedSearchCost')
    cost.clear()
    cost.send_keys('-2')
    form.find_element(By.CSS_SELECTOR, 'button[type=submit]').click()
    assert browser.driver.execute_script('return arguments[0].validity.rangeUnderflow', cost)
    assert stored_settings(server) == before
    for name, value in (('acceptedSearchCost', '2'), ('negativeLimit', '5'), ('searchBlock-count-value', '40'),
                        ('browseQueueBlock-size-value', '3')):
        field = form.find_element(By.NAME, name)
        field.clear()
        field.send_keys(value)
    form.find_element(By.NAME, 'searchBlock-count-enabled').click()
    form.find_element(By.NAME, 'browseQueueBlock-size-unit').send_keys('MB')
    form.find_element(By.NAME, 'browseQueueBlock-combination').send_keys(ja['settings.points.combination.and'])
    form.find_element(By.CSS_SELECTOR, 'button[type=submit]').click()
    browser.text_in('form.settings-form [role=status]', ja['settings.saved'])
    stored = stored_settings(server)
    assert stored['acceptedSearchCost'] == 2 and stored['negativeLimit'] == 5, stored
    assert stored['searchBlock']['shareCount'] == {'enabled': True, 'value': 40}, stored
    assert stored['browseQueueBlock']['shareSize'] == {'enabled': False, 'value': 3, 'unit': 'mb'}, stored
    assert stored['browseQueueBlock']['combination'] == 'and', stored
    browser.get(server.url('/admin/settings/points'))
    assert browser.find('input[name=searchBlock-count-enabled]').is_selected()
    assert browser.find('input[name=acceptedSearchCost]').get_attribute('value') == '2'

    # The balance, from the account's row.
    browser.get(server.url('/admin/users/registered'))
    dialog = open_points(browser)
    browser.text_in('dialog.points output[name=point-balance]', '0')
    browser.text_in('dialog.points', ja['management.points.noAdjustments'])
    adjust(browser, dialog, '+1250', 'イベントの賞品')
    browser.text_in('dialog.points [role=status]', fill(ja['management.points.adjusted'], balance='1,250'))
    assert dialog.find_element(By.NAME, 'point-balance').text == '1,250'
    # The reason recorded with the adjustment is shown with it.
    browser.text_in('dialog.points table.adjustments tbody tr td.reason', 'イベントの賞品')
    adjust(browser, dialog, '0', '')
    browser.text_in('dialog.points [role=status]', ja['management.points.invalidDelta'])
    dialog.find_element(By.CSS_SELECTOR, 'button[name=close]').click()
    browser.gone('dialog.points')
    browser.wait.until(lambda d: '1,250' in d.find_element(By.CSS_SELECTOR, 'table.list tbody tr').text
                       or '1250' in d.find_element(By.CSS_SELECTOR, 'table.list tbody tr').text)

    # In English: below the floor (minus 5) is refused with its reason.
    server.set_ui_locale('en')
    browser.get(server.url('/admin/users/registered'))
    browser.lang('en')
    dialog = open_points(browser)
    browser.text_in('dialog.points output[name=point-balance]', '1,250')
    browser.expect_error(r'points/adjustments .* status of 422')
    adjust(browser, dialog, '-1256', 'too much')
    browser.text_in('dialog.points [role=status]', en['management.errors.insufficient_points'])
    adjust(browser, dialog, '-1255', 'to the floor')
    browser.text_in('dialog.points [role=status]', fill(en['management.points.adjusted'], balance='-5'))
    # Newest first, each with its change, the balance after it and its reason.
    browser.text_in('dialog.points table.adjustments tbody tr:first-child', 'to the floor')
    first, second = [row.text for row in browser.driver.find_elements(
        By.CSS_SELECTOR, 'dialog.points table.adjustments tbody tr')][:2]
    assert '-1,255' in first and '-5' in first, first
    assert '+1,250' in second and 'イベントの賞品' in second, second
    with server.database() as db:
        assert db.execute('SELECT balance FROM point_accounts WHERE user_id = ?', (ALICE,)).fetchone()[0] == -5
    dialog.find_element(By.CSS_SELECTOR, 'button[name=close]').click()

    # The operation log tells the adjustments in words.
    browser.get(server.url('/admin/operations'))
    browser.text_in('ol.live-log', en['log.value.action.points.balance.adjust'])
    line = browser.find('ol.live-log li[data-message-key="audit.recorded"]')
    assert 'alice' in line.text and en['log.value.outcome.applied'] in line.text, line.text
    browser.check()


if __name__ == '__main__':
    run(test)
