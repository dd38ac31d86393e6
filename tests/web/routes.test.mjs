// Which view a path shows, and when the page asks for its session again.
import assert from "node:assert/strict";
import { test } from "node:test";

import { sessionQueryDue } from "../../web/src/keep-alive.js";
import { navigationEntries, resolvePath } from "../../web/src/routes.js";

const bootstrapRoutes = [
  { id: "operations", path: "/admin/operations", labelKey: "views.operations" },
  { id: "online_users", path: "/admin/users/online", labelKey: "views.onlineUsers" },
  { id: "registered_users", path: "/admin/users/registered", labelKey: "views.registeredUsers" },
];

test("navigation is the bootstrap's views, then settings and chat", () => {
  assert.deepEqual(
    navigationEntries(bootstrapRoutes).map((entry) => entry.id),
    ["operations", "online_users", "registered_users", "settings", "chat"],
  );
});

test("paths resolve to views, the root to the first view, anything else to nothing", () => {
  const entries = navigationEntries(bootstrapRoutes);
  const view = (id, rest = "") => ({ id, rest });
  const cases = [
    ["/admin/users/online", view("online_users")],
    ["/admin/users/online/", view("online_users")],
    ["/admin/users/registered", view("registered_users")],
    ["/admin/settings", view("settings")],
    ["/admin/settings/admin-access", view("settings", "admin-access")],
    ["/admin/settings/admin-access//", view("settings", "admin-access")],
    ["/admin/chat", view("chat")],
    ["/", { redirect: "/admin/operations" }],
    ["/admin", { redirect: "/admin/operations" }],
    ["/admin/", { redirect: "/admin/operations" }],
    ["/admin/users", "missing"],
    ["/admin/users/online/extra", "missing"],
    ["/admin/chat/x", "missing"],
    ["/admin/Users/Online", "missing"],
    ["/admin/operationsx", "missing"],
  ];
  for (const [path, expected] of cases) {
    const resolved = resolvePath(path, entries);
    if (expected === "missing") {
      assert.equal(resolved.kind, "missing", path);
    } else if (expected.redirect !== undefined) {
      assert.deepEqual(resolved, { kind: "redirect", path: expected.redirect }, path);
    } else {
      assert.equal(resolved.kind, "view", path);
      assert.deepEqual({ id: resolved.entry.id, rest: resolved.rest }, expected, path);
    }
  }
  // Without the bootstrap's views the root shows settings.
  assert.deepEqual(resolvePath("/", navigationEntries([])), { kind: "redirect", path: "/admin/settings" });
});

test("a session query is due a third of the lifetime after the last one, once the page was used", () => {
  const ttlSeconds = 1800;
  const third = 600_000;
  const cases = [
    [{ now: third, lastQuery: 0, lastActivity: 10 }, true],
    [{ now: third - 1, lastQuery: 0, lastActivity: 10 }, false],
    [{ now: 10 * third, lastQuery: 0, lastActivity: 0 }, false],
    [{ now: 2 * third, lastQuery: third, lastActivity: third - 5 }, false],
  ];
  for (const [times, due] of cases) {
    assert.equal(sessionQueryDue({ ...times, ttlSeconds }), due, JSON.stringify(times));
  }
});
