// The locale files: both languages hold the same keys with the same placeholders, the
// keys sit in the groups the texts are organised by, and every key the page's sources
// name exists.
import assert from "node:assert/strict";
import { readFileSync, readdirSync, statSync } from "node:fs";
import { dirname, join } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

import { placeholders } from "../../web/src/texts.js";

const web = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "web");
import { en, ja } from "./builtin-texts.mjs";

const groups = new Set([
  "settings", "management", "log", "kpi", "chat", "setting", "noticeMode", "control", "tray",
  "console", "help", "views", "tab", "footer", "empty", "auth", "format", "table", "startup",
  "dashboard", "running", "connection", "host", "light", "dark", "theme", "logout", "locale",
  "series", "protocolLanguage", "bootstrap",
]);

test("en and ja hold the same keys with the same placeholder sets", () => {
  assert.deepEqual(Object.keys(ja).sort(), Object.keys(en).sort());
  for (const key of Object.keys(en)) {
    assert.equal(typeof en[key], "string", key);
    assert.notEqual(ja[key].trim(), "", key);
    assert.deepEqual(placeholders(ja[key]), placeholders(en[key]), key);
  }
});

test("every key belongs to one of the text groups", () => {
  for (const key of Object.keys(en)) {
    assert.ok(groups.has(key.split(".")[0]), key);
  }
});

function sources(folder) {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) {
      return sources(path);
    }
    return name.endsWith(".js") ? [path] : [];
  });
}

test("every key the sources name exists", () => {
  // A dotted key is a quoted literal whose first part is a text group; the error texts
  // are named by the server's codes, and each code the page handles has its text.
  const literal = /["']([a-zA-Z]+(?:\.[a-zA-Z0-9_]+)+)["']/g;
  const named = new Set();
  for (const path of [...sources(join(web, "src")), ...sources(join(web, "views"))]) {
    for (const [, key] of readFileSync(path, "utf8").matchAll(literal)) {
      if (groups.has(key.split(".")[0])) {
        named.add(key);
      }
    }
  }
  assert.ok(named.size > 20, "the sources name their texts as literals");
  const missing = [...named].filter((key) => !Object.hasOwn(en, key));
  assert.deepEqual(missing, []);
});
