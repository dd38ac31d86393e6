// The management lists' pure parts: the page sizes offered, the query of a page, the
// sort after a click and how a cell shows its value.
import assert from "node:assert/strict";
import { test } from "node:test";

import { cellText, listQuery, nextSort, pageSizesOf } from "../../web/src/lists/list-query.js";

test("page sizes come from the list policy, within what the server accepts", () => {
  assert.deepEqual(pageSizesOf(null), { sizes: [100, 200, 500], initial: 200 });
  assert.deepEqual(pageSizesOf({ defaultPageSize: 500, allowedPageSizes: [100, 200, 500] }), {
    sizes: [100, 200, 500],
    initial: 500,
  });
  assert.deepEqual(pageSizesOf({ defaultPageSize: 50, allowedPageSizes: [50, 100, 1000] }), {
    sizes: [100],
    initial: 100,
  });
});

test("a page's query leaves the defaults out and keeps the cursor last", () => {
  const cases = [
    [{ pageSize: 200 }, "limit=200"],
    [{ pageSize: 100, filter: "  al i " }, "limit=100&filter=al%20i"],
    [{ pageSize: 500, filter: "   " }, "limit=500"],
    [{ pageSize: 200, sort: { key: "level", direction: "desc" } }, "limit=200&sort=level&direction=desc"],
    [{ pageSize: 200, local: false, remote: true }, "limit=200&local=false"],
    [{ pageSize: 200, remote: false, cursor: "v2|a.b" }, "limit=200&remote=false&cursor=v2%7Ca.b"],
    [{ pageSize: 200, filter: "&=#" }, "limit=200&filter=%26%3D%23"],
  ];
  for (const [state, expected] of cases) {
    assert.equal(listQuery(state), expected, JSON.stringify(state));
  }
});

test("a click on a column sorts it ascending, then descending, then ascending", () => {
  const first = nextSort(null, "name");
  assert.deepEqual(first, { key: "name", direction: "asc" });
  const second = nextSort(first, "name");
  assert.deepEqual(second, { key: "name", direction: "desc" });
  assert.deepEqual(nextSort(second, "name"), { key: "name", direction: "asc" });
  assert.deepEqual(nextSort(second, "level"), { key: "level", direction: "asc" });
});

test("cells show numbers grouped, booleans as words and unknown values as a dash", () => {
  const t = (key) => ({ "table.yes": "Yes", "table.no": "No", "table.none": "—" })[key];
  assert.equal(cellText(1234567, t, "number"), "1,234,567");
  assert.equal(cellText(0.125, t, "number"), "0.13");
  assert.equal(cellText(true, t, "yesNo"), "Yes");
  assert.equal(cellText(false, t, "yesNo"), "No");
  assert.equal(cellText(null, t, "yesNo"), "—");
  assert.equal(cellText(undefined, t), "—");
  assert.equal(cellText("DSL", t), "DSL");
});

test("the ban form sends only the fields given, the duration as a number", async () => {
  const { banRequestOf } = await import("../../web/views/ban-list.js");
  assert.deepEqual(banRequestOf({ username: " amy ", ipAddress: "", duration: "", reason: "" }), {
    reason: "",
    username: " amy ",
  });
  assert.deepEqual(
    banRequestOf({ username: "", ipAddress: "10.0.*.*", duration: "0", reason: "spam" }),
    { reason: "spam", ipAddress: "10.0.*.*", durationSecs: 0 },
  );
});

test("the action bar sends the level and the reason only where they belong", async () => {
  const { actionRequest, resultSummary } = await import("../../web/src/lists/action-bar.js");
  const extra = { level: "2", reason: " spam " };
  assert.deepEqual(actionRequest("setLevel", "names", ["a"], extra), { action: "setLevel", names: ["a"], level: 2 });
  assert.deepEqual(actionRequest("ipBan", "ids", ["a"], extra), { action: "ipBan", ids: ["a"], reason: " spam " });
  assert.deepEqual(actionRequest("idBan", "names", ["a"], { level: "0", reason: "  " }), { action: "idBan", names: ["a"] });
  assert.deepEqual(actionRequest("disconnect", "names", ["a", "b"], extra),
    { action: "disconnect", names: ["a", "b"], reason: " spam " });
  assert.deepEqual(actionRequest("toggleMuzzle", "names", ["a"], extra), { action: "toggleMuzzle", names: ["a"] });
  const t = (key, { count }) => `${key.split(".").pop()}:${count}`;
  assert.equal(
    resultSummary([{ result: "not_found" }, { result: "ok" }, { result: "ok" }], t),
    "ok:2, not_found:1",
  );
});

test("the channel form sends the limit only when given, and fills from a listed channel", async () => {
  const { channelFieldsOf, channelRequestOf } = await import("../../web/views/channels.js");
  const fields = { name: " lounge ", topic: " hi ", minLevel: "admin", memberLimit: "", private: true };
  assert.deepEqual(channelRequestOf(fields), {
    name: "lounge", topic: " hi ", minLevel: "admin",
    private: true, moderated: false, topicChangeable: false, anonymous: false,
  });
  assert.equal(channelRequestOf({ ...fields, memberLimit: "7" }).memberLimit, 7);
  const row = {
    name: "#lounge", topic: "t", requiredLevel: "console", capacity: null,
    state: { registered: true, moderated: true, private: false, topicChangeable: true, anonymous: false },
  };
  // A level the form does not offer falls back to "user"; so does the limit to empty.
  const filled = channelFieldsOf(row);
  assert.deepEqual(filled, {
    name: "#lounge", topic: "t", minLevel: "user", memberLimit: "",
    private: false, moderated: true, topicChangeable: true, anonymous: false,
  });
  assert.deepEqual(channelRequestOf(filled), {
    name: "#lounge", topic: "t", minLevel: "user",
    private: false, moderated: true, topicChangeable: true, anonymous: false,
  });
});
