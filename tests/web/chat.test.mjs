// The chat view's reading of the console's answers: a stream event's line and its time
// stamp, the text of a refusal, the whois facts shown and the line above a browse.
import assert from "node:assert/strict";
import { test } from "node:test";

import { browseSummaryOf, chatLineOf, consoleRefusalKey, lineStampOf, whoisFactsOf } from "../../web/src/chat/chat-lines.js";
import { createTexts } from "../../web/src/texts.js";
import { en } from "./builtin-texts.mjs";

test("each event kind has its line; an unknown kind is a notice; values are never scanned", () => {
  const { t } = createTexts("en", { en });
  const cases = [
    [{ channel: "#chat", kind: "public", sender: "alice", text: "hi {channel}" }, "#chat <alice> hi {channel}"],
    [{ channel: "#chat", kind: "emote", sender: "alice", text: "waves" }, "#chat * alice waves"],
    [{ channel: "#chat", kind: "joined", sender: "bob", text: "" }, "#chat: bob joined"],
    [{ channel: "#chat", kind: "parted", sender: "bob", text: "" }, "#chat: bob left"],
    [{ channel: "#chat", kind: "topic", sender: "", text: "news" }, "#chat: topic news"],
    [{ channel: "", kind: "private", sender: "alice", text: "psst" }, "Private from alice: psst"],
    [{ channel: "", kind: "notice", sender: "", text: "no such user" }, "Notice: no such user"],
    [{ channel: "", kind: "shout", sender: "", text: "x" }, "Notice: x"],
  ];
  for (const [event, expected] of cases) {
    const line = chatLineOf(event);
    assert.equal(t(line.key, line.args), expected, event.kind);
  }
});

test("a channel line's time stamp is the local time of day, two digits each", () => {
  const cases = [
    [new Date(2027, 0, 4, 9, 5, 7), "09:05:07"],
    [new Date(2027, 0, 4, 0, 0, 0), "00:00:00"],
    [new Date(2027, 11, 31, 23, 59, 59), "23:59:59"],
  ];
  for (const [date, expected] of cases) {
    assert.equal(lineStampOf(date), expected);
  }
});

test("a refusal's text: the console's bare statuses and codes get the chat's own texts", () => {
  const cases = [
    [400, null, "chat.invalidInput"],
    [503, null, "chat.consoleUnavailable"],
    [409, { error: "console_channel_rejected", ok: false }, "chat.channelRefused"],
    [404, { error: "console_channel_not_found" }, "chat.channelNotFound"],
    [409, { error: "console_im_rejected", message: "x", ok: false }, null],
    [409, { error: "console_im_undelivered", message: null, ok: false }, "chat.imUndelivered"],
    [409, { error: "console_speech_undelivered", message: null, ok: false }, "chat.speechUndelivered"],
    [404, { error: "whois_not_found", message: null }, null],
    [401, null, null],
    [415, null, null],
  ];
  for (const [status, body, expected] of cases) {
    assert.equal(consoleRefusalKey(status, body), expected, `${status} ${JSON.stringify(body)}`);
  }
});

test("whois facts keep the answer's order, leave absent members out and count terminals", () => {
  const online = { online: true, name: "alice", level: "User", onlineSeconds: 5, shared: 1, server: "a.example",
    terminals: [{}, {}] };
  assert.deepEqual(whoisFactsOf(online), [["online", true], ["name", "alice"], ["level", "User"],
    ["onlineSeconds", 5], ["shared", 1], ["server", "a.example"], ["terminals", 2]]);
  assert.deepEqual(whoisFactsOf({ online: false, name: "bob", level: "Leech", lastSeen: 123 }),
    [["online", false], ["name", "bob"], ["level", "Leech"], ["lastSeen", 123]]);
});

test("the browse line tells the count, an unfinished listing and the server's message", () => {
  const files = [{}, {}, {}];
  assert.deepEqual(browseSummaryOf({ complete: true, files, message: null }),
    { key: "chat.browseComplete", args: { count: 3 } });
  assert.deepEqual(browseSummaryOf({ complete: false, files, message: null }),
    { key: "chat.browsePartial", args: { count: 3 } });
  assert.deepEqual(browseSummaryOf({ complete: true, files: [], message: "not online" }),
    { key: "chat.browseMessage", args: { count: 0, message: "not online" } });
});
