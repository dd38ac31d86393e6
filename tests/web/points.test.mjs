// What the points dialog sends for an adjustment: a whole number other than 0, with its
// sign, and the reason trimmed; anything else is not sent.
import assert from "node:assert/strict";
import { test } from "node:test";

import { adjustmentOf } from "../../web/src/point-controls.js";

test("an adjustment is a whole non-zero number of points with a trimmed reason", () => {
  const cases = [
    [" 25 ", " welcome ", { delta: 25, reason: "welcome" }],
    ["+7", "", { delta: 7, reason: "" }],
    ["-1255", "to the floor", { delta: -1255, reason: "to the floor" }],
    ["0", "nothing", null],
    ["-0", "", null],
    ["1.5", "", null],
    ["12abc", "", null],
    ["", "", null],
    ["99999999999999999999", "", null],
  ];
  for (const [delta, reason, sent] of cases) {
    assert.deepEqual(adjustmentOf(delta, reason), sent, delta);
  }
});
