#!/usr/bin/env python3
"""The chat view in a real browser, as the server's console user: it joins #chat, shows a
scripted OpenNap user joining and speaking there as they happen, speaks back and the user
receives it, sends the user a private message and shows the user's answer, says why a
blank private message and one over the private-message limit (lowered to 16 bytes here)
are refused, and one to a moderator who refuses private messages, lists the channel's
members, asks whois of the user and
of a name nobody has, and leaves the channel.

Usage: admin_chat_test.py <kestrum binary> <artifacts folder>
"""
import re

from harness import ACCOUNT_PASSWORD, By, OpenNapClient, add_account, fill, run, submit, texts


def line(template, **args):
    """`template` with its placeholders filled (harness.fill takes a placeholder named
    "text" for its own template)."""
    for name, value in args.items():
        template = template.replace('{' + name + '}', value)
    return template


def log_lines(browser, kind):
    return [line.text for line in browser.driver.find_elements(
        By.CSS_SELECTOR, f'ol.chat-log li[data-kind={kind}] span.line')]


def stamps(browser, kind):
    return [stamp.text for stamp in browser.driver.find_elements(
        By.CSS_SELECTOR, f'ol.chat-log li[data-kind={kind}] time')]


def test(kestrum, browser):
    ja = texts('ja')
    server = kestrum()
    with server.database() as db:
        db.execute("UPDATE app_settings SET json_value = json_set(json_value, "
                   "'$.privateMessageByteLimit', 16) WHERE section = 'open_nap_runtime'")
    add_account(server, bytes.fromhex('0A0000000000400080000000000001C1'), 'Mod', 2)
    server.start()
    alice = OpenNapClient(server.open_nap_port, 'alice')
    mod = OpenNapClient(server.open_nap_port, 'Mod', ACCOUNT_PASSWORD)
    try:
        browser.get(server.url('/admin/chat'))
        browser.text_in('main h1', ja['chat.title'])
        browser.text_in('ul.chat-channels', ja['chat.noChannels'])
        browser.wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, 'ol.chat-log[data-stream=open]'))

        submit(browser, 'chat-join', channel='#chat')
        browser.text_in('[role=status]', fill(ja['chat.joined'], channel='#chat'))
        browser.find('ul.chat-channels li[data-channel="#chat"]')

        # The user's arrival and line come on the console stream.
        alice.send(400, '#chat')
        joined = fill(ja['chat.line.joined'], channel='#chat', sender='alice')
        browser.wait.until(lambda d: joined in log_lines(browser, 'joined'))
        alice.send(402, '#chat hello console')
        public = line(ja['chat.line.public'], channel='#chat', sender='alice', text='hello console')
        browser.wait.until(lambda d: public in log_lines(browser, 'public'))
        # Channel time stamps are on by default: the channel's lines show when they came.
        assert all(re.fullmatch(r'\d\d:\d\d:\d\d', stamp) for stamp in stamps(browser, 'public')), \
            stamps(browser, 'public')
        assert len(stamps(browser, 'public')) == len(log_lines(browser, 'public'))

        # Said from the view, the line reaches the user as the console user's.
        submit(browser, 'chat-speak', text='hi alice')
        spoken = alice.wait_for(403, lambda payload: payload.endswith(' hi alice'))
        console = spoken.split(' ')[1]
        assert spoken == f'#chat {console} hi alice', spoken

        # A message the server would drop for its length is refused, and never arrives:
        # the first the user gets is the next one.
        submit(browser, 'chat-im', target='alice', text='seventeen bytes x')
        browser.text_in('[role=status]', ja['chat.invalidInput'])
        browser.keep_screenshot('chat-im-over-limit')

        # A private message each way.
        submit(browser, 'chat-im', target='alice', text='psst')
        assert alice.wait_for(205, lambda payload: True) == f'{console} psst'
        # The view shows the sent line once the server's answer reaches the page, which on
        # a busy machine may be after the user already has the message.
        sent = line(ja['chat.line.sentPrivate'], target='alice', text='psst')
        browser.wait.until(lambda d: log_lines(browser, 'sent-private') == [sent])
        assert stamps(browser, 'sent-private') == [], 'private lines carry no channel time'
        alice.send(205, f'{console} hello back')
        answer = line(ja['chat.line.private'], sender='alice', text='hello back')
        browser.wait.until(lambda d: answer in log_lines(browser, 'private'))

        # A moderator who switched private messages off would not have it: the page says
        # it was refused. A whois of oneself answers once the mode is set.
        mod.send(10203, '-MSG')
        mod.send(603, 'Mod')
        mod.wait_for(604, lambda payload: payload.startswith('Mod '))
        submit(browser, 'chat-im', target='Mod', text='psst')
        browser.text_in('[role=status]', ja['management.errors.console_im_rejected'])

        # A blank text is refused before anything is sent.
        submit(browser, 'chat-im', target='alice', text='   ')
        browser.text_in('[role=status]', ja['chat.invalidInput'])

        # The channel's members and the user's whois.
        browser.find('ul.chat-channels li[data-channel="#chat"] button[name=members]').click()
        browser.text_in('.chat-members h3', fill(ja['chat.membersOf'], channel='#chat'))
        browser.find('.chat-members li[data-member=alice]')
        submit(browser, 'chat-whois', target='alice')
        browser.text_in('dl.whois dd[data-field=name]', 'alice')
        assert browser.find('dl.whois dd[data-field=online]').text == ja['table.yes']
        submit(browser, 'chat-whois', target='nobody')
        browser.text_in('[role=status]', ja['management.errors.whois_not_found'])

        browser.find('ul.chat-channels li[data-channel="#chat"] button[name=part]').click()
        browser.text_in('[role=status]', fill(ja['chat.parted'], channel='#chat'))
        browser.text_in('ul.chat-channels', ja['chat.noChannels'])
        alice.wait_for(407, lambda payload: payload.startswith('#chat '))
        browser.expect_error(r'status of 400')  # the blank and the over-limit private messages
        browser.expect_error(r'status of 404')  # the unknown user's whois
        browser.expect_error(r'status of 409')  # the moderator who refuses private messages
        browser.check()
    finally:
        alice.close()
        mod.close()


if __name__ == '__main__':
    run(test)
