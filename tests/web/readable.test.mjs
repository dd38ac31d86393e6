// Figures, times and operation-log events as the operations view shows them, in both
// languages: no Unix seconds, no long floats, no raw message keys or words.
import assert from "node:assert/strict";
import { test } from "node:test";

import { createTexts } from "../../web/src/texts.js";
import { bytes, count, eventText, percent, seriesValue, utcTime } from "../../web/src/readable.js";
import { en, ja } from "./builtin-texts.mjs";

const english = createTexts("en", { en, ja });
const japanese = createTexts("ja", { en, ja });

test("times read as UTC dates, from Unix seconds and from RFC 3339 alike", () => {
  const cases = [
    ["en", 1798539600, "12/29/2026, 10:20:00 UTC"],
    ["en", "2026-12-29T10:20:00.123Z", "12/29/2026, 10:20:00 UTC"],
    ["ja", 1798539600, "2026/12/29 10:20:00 UTC"],
    ["en", null, "—"],
    ["en", "not a time", "not a time"],
    // A language file's locale that Intl does not take reads as English.
    ["not a locale!", 1798539600, "12/29/2026, 10:20:00 UTC"],
  ];
  for (const [locale, value, shown] of cases) {
    assert.equal(utcTime(locale, value), shown, `${locale} ${value}`);
  }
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

test("an event the page has no sentence for shows its key and every field", () => {
  const unknown = { ...logout, messageKey: "system.something_new", fields: { errorId: "X", width: 2.5 } };
  assert.deepEqual(eventText(english, unknown), {
    message: "system.something_new", details: [["Error", "X"], ["width", "2.5"]],
  });
  const reason = { ...logout, fields: { username: "alice", reason: "a_reason_of_later" } };
  assert.deepEqual(eventText(english, reason).details, [["Reason", "a_reason_of_later"]]);
});
