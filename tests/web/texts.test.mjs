// Placeholder rendering and the locale fall-backs of the page's texts.
import assert from "node:assert/strict";
import { test } from "node:test";

import { createTexts, placeholders, renderText } from "../../web/src/texts.js";

test("placeholders follow the server's template grammar", () => {
  const cases = [
    ["{count} of {name}, {count} again", ["count", "name"]],
    ["{} and {{a}} hold none", []],
    ["unclosed {name stays plain", []],
    ["closed late {a b} counts", ["a b"]],
    ["{a{b}", []],
    ["{two words} {ü}", ["two words", "ü"]],
    ["}{x}", ["x"]],
  ];
  for (const [text, names] of cases) {
    assert.deepEqual(placeholders(text), names, text);
  }
});

test("rendering fills arguments once, the product by default, and keeps unknown placeholders", () => {
  const cases = [
    ["{count} connected", { count: 3 }, "3 connected"],
    ["Stop {product}?", {}, "Stop KESTRUM Server?"],
    ["{product}", { product: "Other" }, "Other"],
    ["{name} and {name}", { name: "{name}" }, "{name} and {name}"],
    ["{missing} here", {}, "{missing} here"],
    ["{} {{a}} stay", { a: "x" }, "{} {{a}} stay"],
    ["tail {open", { open: "x" }, "tail {open"],
  ];
  for (const [template, args, expected] of cases) {
    assert.equal(renderText(template, args), expected, template);
  }
});

test("a language file's entries apply over English; an unknown key renders as itself", () => {
  const builtin = {
    en: { "a.one": "One", "a.two": "Two {n}" },
    ja: { "a.one": "一", "a.two": "二 {n}" },
  };
  const fr = createTexts("fr", builtin, { "a.one": "Un" });
  assert.equal(fr.t("a.one"), "Un");
  assert.equal(fr.t("a.two", { n: 2 }), "Two 2");
  assert.equal(fr.t("a.three"), "a.three");
  assert.equal(fr.has("a.three"), false);

  const ja = createTexts("ja", builtin, { "a.one": "ignored" });
  assert.equal(ja.t("a.one"), "一");
  // A key held by English only (as while a translation is missing) falls back to it.
  assert.equal(createTexts("ja", { en: { "b.x": "X" }, ja: {} }).t("b.x"), "X");
  // Keys inherited from Object.prototype are not texts.
  assert.equal(fr.t("constructor"), "constructor");
});
