// Figures, times and operation-log events as the operations view shows them, in both
// languages: no Unix seconds, no long floats, no raw message keys, words or JSON.
import assert from "node:assert/strict";
import { test } from "node:test";

import { createTexts } from "../../web/src/texts.js";
import {
  bytes, count, dateTime, duration, eventText, levelWord, percent, seriesValue, shortDateTime,
} from "../../web/src/readable.js";
import { en, ja } from "./builtin-texts.mjs";

const english = createTexts("en", { en, ja });
const japanese = createTexts("ja", { en, ja });

test("times read in the locale's order and the viewer's zone, from Unix seconds and RFC 3339 alike", () => {
  const cases = [
    ["en", 1798539600, "UTC", "12/29/2026, 10:20:00 UTC"],
    ["en", "2026-12-29T10:20:00.123Z", "UTC", "12/29/2026, 10:20:00 UTC"],
    ["ja", 1798539600, "Asia/Tokyo", "2026/12/29 19:20:00 JST"],
    ["en", 1798539600, "Asia/Tokyo", "12/29/2026, 19:20:00 GMT+9"],
    ["en", null, "UTC", "—"],
    ["en", "not a time", "UTC", "not a time"],
    // A language file's locale that Intl does not take reads as English.
    ["not a locale!", 1798539600, "UTC", "12/29/2026, 10:20:00 UTC"],
  ];
  for (const [locale, value, zone, shown] of cases) {
    assert.equal(dateTime(locale, value, zone), shown, `${locale} ${value} ${zone}`);
  }
  assert.equal(shortDateTime("ja", "2026-12-29T10:20:00.123Z", "Asia/Tokyo"), "2026/12/29 19:20");
  assert.equal(shortDateTime("en", 1798539600, "UTC"), "12/29/2026, 10:20");
});

test("levels read in the page's words unless the operator renamed them; spans as days and hours", () => {
  assert.equal(levelWord(japanese, 4, "Elite"), "エリート");
  assert.equal(levelWord(english, 5, "Console"), "Console");
  assert.equal(levelWord(japanese, 2, "Guardian"), "Guardian");
  assert.equal(levelWord(japanese, 1, null), "ユーザー");
  assert.equal(levelWord(english, 9, "Odd"), "Odd");
  assert.equal(duration(english, 59), "0 min");
  assert.equal(duration(english, 3 * 3600 + 5 * 60), "3 h 5 min");
  assert.equal(duration(japanese, 2 * 86400 + 3600), "2 日 1 時間");
  assert.equal(duration(english, null), "—");
});

test("numbers are grouped and rounded; bytes take a binary unit", () => {
  const cases = [
    [count("en", 1234567), "1,234,567"],
    [count("en", 0.30000000000000004, 1), "0.3"],
    [percent("en", 12.345678901234567), "12.3 %"],
    [percent("ja", null), "—"],
    [bytes("en", 512), "512 B"],
    [bytes("en", 1536), "1.5 KiB"],
    [bytes("en", 48_318_382.08), "46.1 MiB"],
    [bytes("en", 5 * 1024 ** 4), "5 TiB"],
    [seriesValue("en", "cpu_percent", 3.14159), "3.1 %"],
    [seriesValue("en", "receive_bytes_per_second", 2048), "2 KiB/s"],
    [seriesValue("en", "disk_free_bytes", 10 * 1024 ** 3), "10 GiB"],
    [seriesValue("en", "online_users", 7), "7"],
    [seriesValue("en", "searches", null), "—"],
  ];
  for (const [shown, wanted] of cases) {
    assert.equal(shown, wanted);
  }
});

const logout = {
  id: "7:12", timestampUtc: "2026-12-29T10:20:00.000Z", level: "info", category: "logout",
  messageKey: "logout.completed", actor: "alice",
  fields: { username: "alice", client: "nap 1.0", ip: "127.0.0.1", server: null, reason: "killed" },
  requestId: null,
};

test("an event reads as a sentence in the page's language, its other fields as details", () => {
  const english_ = eventText(english, logout);
  assert.equal(english_.message, "alice logged out");
  assert.deepEqual(english_.details, [
    ["Client", "nap 1.0"], ["Address", "127.0.0.1"], ["Reason", "disconnected by an operator"],
  ]);
  const japanese_ = eventText(japanese, logout);
  assert.equal(japanese_.message, "alice がログアウトしました");
  assert.deepEqual(japanese_.details.at(-1), ["理由", "オペレーターが切断した"]);

  const audit = {
    ...logout, category: "audit", messageKey: "audit.recorded", actor: "admin",
    fields: { actor: "admin", target: "bob", action: "admin.user.disconnect", outcome: "success" },
  };
  assert.deepEqual(eventText(english, audit), { message: "admin: disconnected a user, bob: done", details: [] });
  const search = {
    ...logout, category: "search", messageKey: "search.completed",
    fields: { username: "alice", client: "nap", queryLabel: "needle", origin: "local", resultCount: 12345 },
  };
  assert.equal(eventText(english, search).message, "alice searched for needle: 12,345 results");
  assert.deepEqual(eventText(japanese, search).details.at(-1), ["発信元", "このサーバー"]);
});

test("a linked server's user logs in and out of that server by name; only an operator's kill has a reason", () => {
  const login = {
    ...logout, category: "login", messageKey: "login.accepted", actor: "bob",
    fields: { username: "bob", client: "nap 1.0", ip: "192.0.2.7", server: "b.example" },
  };
  assert.deepEqual(eventText(english, login), {
    message: "bob logged in on the linked server b.example from 192.0.2.7 with nap 1.0", details: [],
  });
  assert.equal(eventText(japanese, login).message,
    "bob がリンクサーバー b.example に 192.0.2.7 から nap 1.0 でログインしました");
  const left = { ...logout, actor: "bob", fields: { username: "bob", client: "nap 1.0", ip: "192.0.2.7", server: "b.example" } };
  assert.deepEqual(eventText(english, left), {
    message: "bob logged out of the linked server b.example",
    details: [["Client", "nap 1.0"], ["Address", "192.0.2.7"]],
  });
  assert.equal(eventText(japanese, left).message, "bob がリンクサーバー b.example からログアウトしました");
  const killed = { ...left, fields: { ...left.fields, reason: "killed" } };
  assert.deepEqual(eventText(english, killed).details.at(-1), ["Reason", "disconnected by an operator"]);
  // A local user's events, and an event of another kind that names a server, keep
  // their own sentence.
  assert.equal(eventText(english, { ...login, fields: { ...login.fields, server: null } }).message,
    "bob logged in from 192.0.2.7 with nap 1.0");
  const search = {
    ...logout, category: "search", messageKey: "search.completed",
    fields: { username: "bob", queryLabel: "needle", origin: "linked", resultCount: 2, server: "b.example" },
  };
  assert.equal(eventText(english, search).message, "bob searched for needle: 2 results");
});

test("an event the page has no sentence for shows its key and every field", () => {
  const unknown = { ...logout, messageKey: "system.something_new", fields: { errorId: "X", width: 2.5 } };
  assert.deepEqual(eventText(english, unknown), {
    message: "system.something_new", details: [["Error", "X"], ["width", "2.5"]],
  });
  const reason = { ...logout, fields: { username: "alice", reason: "a_reason_of_later" } };
  assert.deepEqual(eventText(english, reason).details, [["Reason", "a_reason_of_later"]]);
});

const notice = (display, extra = {}) => ({
  ...logout, category: "admin", messageKey: "admin.action", actor: "alice",
  fields: { username: "alice", notice: "<Console> aliceがerinをkillしました: 連続投稿", mode: "KILL", display, ...extra },
});

test("an operator notice reads as its kind's sentence in the page's language, never as raw JSON", () => {
  const kill = notice({
    kind: "kill", sourceKind: "actor", sourceName: "alice", target: "erin",
    details: [{ field: "reason", value: "連続投稿" }],
  });
  assert.deepEqual(eventText(english, kill), {
    message: "alice disconnected erin (kill)",
    details: [["Reason", "連続投稿"], ["Notice kind", "kills"]],
  });
  assert.equal(eventText(japanese, kill).message, "alice が erin を切断しました（kill）");
  // A level in a notice is the server's English name and its number.
  const level = notice({
    kind: "levelChange", sourceKind: "server", sourceName: "browser.example", target: "bob",
    details: [{ field: "level", value: "Elite (4)" }],
  }, { mode: "LEVEL" });
  assert.deepEqual(eventText(japanese, level).details, [["レベル", "エリート (4)"], ["通知の種類", "レベル"]]);
  // A kind the page does not know yet still reads as a sentence; a notice without a
  // display document shows the notice's own text.
  // A peer that ended the link itself is named once.
  const delink = (sourceName) => notice({ kind: "serverDelink", sourceName, target: "south.example", details: [] });
  assert.equal(eventText(english, delink("south.example")).message, "south.example ended the link with this server");
  assert.equal(eventText(japanese, delink("south.example")).message, "south.example がこのサーバーとのリンクを切断しました");
  assert.equal(eventText(english, delink("Console-1")).message, "Console-1 ended the link with south.example");
  const later = eventText(english, notice({ kind: "somethingNew", sourceName: "a", target: "b", details: [] }));
  assert.equal(later.message, "Operator notice of the kind somethingNew: a, b");
  const bare = eventText(english, notice(undefined, { mode: null }));
  assert.deepEqual(bare, { message: "Operator notice: <Console> aliceがerinをkillしました: 連続投稿", details: [] });
  for (const { message, details } of [eventText(english, kill), later, bare]) {
    assert.ok(!`${message} ${details.flat().join(" ")}`.includes("{"), message);
  }
});

test("a transfer names the one who asked and the sharer the right way round", () => {
  const transfer = {
    ...logout, category: "transfer", messageKey: "transfer.accepted", actor: "carol",
    fields: { username: "carol", targetUsername: "bob", fileLabel: "曲.mp3", topology: "local_local" },
  };
  assert.equal(eventText(english, transfer).message, "bob asked carol for 曲.mp3");
  assert.equal(eventText(japanese, transfer).message, "bob が carol に 曲.mp3 を要求しました");
  // An object among the fields is written out as its members.
  const odd = { ...logout, messageKey: "system.something_new", fields: { detail: { code: 7, word: "x" } } };
  assert.deepEqual(eventText(english, odd).details, [["Detail", "code: 7, word: x"]]);
});
