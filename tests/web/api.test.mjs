// The page's requests: the anti-forgery token on changing requests only, If-Match as a
// quoted revision, JSON bodies, and a 401 that hands over to the sign-in.
import assert from "node:assert/strict";
import { test } from "node:test";

import { onSessionEnded, readSession, request, signIn, signOut } from "../../web/src/api.js";

// fetch answering `status` with `body` for every call; the calls are recorded.
function stubFetch(answer) {
  const calls = [];
  globalThis.fetch = async (path, options = {}) => {
    calls.push({ path, ...options });
    const { status, body } = answer(path, options);
    return { ok: status >= 200 && status < 300, status, json: async () => body };
  };
  return calls;
}

const signedIn = {
  authenticated: true,
  bypass: false,
  username: "Admin",
  level: 4,
  csrfToken: "ab".repeat(32),
  passwordRequired: true,
  sessionTtlSeconds: 1800,
};

test("changing requests carry the session's token, reads do not; a 401 ends the session", async () => {
  let ended = 0;
  onSessionEnded(() => {
    ended += 1;
  });
  let calls = stubFetch(() => ({ status: 200, body: signedIn }));
  await signIn("admin", "secret");
  calls = stubFetch(() => ({ status: 200, body: {} }));
  await request("/api/v1/admin/settings/motd");
  await request("/api/v1/admin/settings/motd", { method: "PUT", body: { text: "hi" }, ifMatch: 12 });
  await request("/api/v1/admin/server-process/restart", { method: "POST" });
  assert.equal(calls[0].headers["x-kestrum-csrf"], undefined);
  assert.equal(calls[1].headers["x-kestrum-csrf"], signedIn.csrfToken);
  assert.equal(calls[1].headers["if-match"], '"12"');
  assert.equal(calls[1].headers["content-type"], "application/json");
  assert.equal(calls[1].body, '{"text":"hi"}');
  assert.equal(calls[2].headers["x-kestrum-csrf"], signedIn.csrfToken);
  assert.equal(calls[2].body, undefined);
  assert.equal(ended, 0);

  calls = stubFetch(() => ({ status: 401, body: { error: "admin_authentication_required" } }));
  await request("/api/v1/admin/server-process");
  assert.equal(ended, 1);
  // The token went with the session.
  calls = stubFetch(() => ({ status: 200, body: {} }));
  await request("/api/v1/admin/server-process/shutdown", { method: "POST" });
  assert.equal(calls[0].headers["x-kestrum-csrf"], undefined);
});

test("the password-free session and a sign-out keep no token; a refused sign-in is told apart", async () => {
  stubFetch(() => ({ status: 200, body: signedIn }));
  await readSession();
  stubFetch(() => ({ status: 204, body: null }));
  await signOut();
  let calls = stubFetch(() => ({ status: 200, body: {} }));
  await request("/api/v1/x", { method: "POST" });
  assert.equal(calls[0].headers["x-kestrum-csrf"], undefined);

  stubFetch(() => ({ status: 200, body: { ...signedIn, bypass: true, username: null, csrfToken: null } }));
  await readSession();
  calls = stubFetch(() => ({ status: 200, body: {} }));
  await request("/api/v1/x", { method: "DELETE" });
  assert.equal(calls[0].headers["x-kestrum-csrf"], undefined);

  stubFetch(() => ({ status: 401, body: { error: "admin_authentication_required" } }));
  assert.deepEqual(await signIn("admin", "wrong"), { refused: true });
  stubFetch(() => ({ status: 403, body: { error: "admin_request_forbidden" } }));
  assert.deepEqual(await signIn("admin", "x"), { status: 403, code: "admin_request_forbidden" });
  stubFetch(() => ({ status: 401, body: {} }));
  await assert.rejects(readSession(), (error) => error.status === 401);
});

test("a busy authentication check is asked again; other refusals and a lasting busy one are shown", async () => {
  // fetch answering the statuses of `answers` in turn (the last one from then on).
  function answering(answers) {
    const calls = [];
    globalThis.fetch = async (path, options = {}) => {
      calls.push({ path, ...options });
      const { status, body } = answers[Math.min(calls.length, answers.length) - 1];
      const response = { ok: status >= 200 && status < 300, status, json: async () => body };
      response.clone = () => ({ ...response });
      return response;
    };
    return calls;
  }
  const busy = { status: 503, body: { error: "admin_authentication_unavailable" } };
  const cases = [
    // [answers, the path's method, calls made, the status the page sees]
    [[busy, busy, { status: 200, body: {} }], "PUT", 3, 200],
    [[busy, { status: 200, body: signedIn }], "session", 2, 200],
    [[{ status: 503, body: { error: "import-unavailable" } }], "GET", 1, 503],
    [[{ status: 503, body: null }], "GET", 1, 503],
    [[busy], "GET", 5, 503],
  ];
  for (const [answers, method, expectedCalls, expectedStatus] of cases) {
    const calls = answering(answers);
    let status;
    if (method === "session") {
      await readSession();
      status = 200;
    } else {
      const response = await request("/api/v1/admin/settings/motd", { method, body: { text: "hi" } });
      status = response.status;
      // Every try sends the same request.
      for (const call of calls) {
        assert.equal(call.body, '{"text":"hi"}');
      }
    }
    assert.equal(calls.length, expectedCalls, JSON.stringify(answers));
    assert.equal(status, expectedStatus, JSON.stringify(answers));
  }
});

test("a busy answer is not asked past once its session has ended", async () => {
  const busy = { status: 503, body: { error: "admin_authentication_unavailable" } };
  // The list is asked first and finds the check busy; a sign-out, and then a 401 of
  // another request, end the session while it waits to ask again.
  for (const end of ["sign-out", "401"]) {
    const asked = [];
    globalThis.fetch = async (path, options = {}) => {
      asked.push(path);
      const { status, body } = path === "/api/v1/admin/users/online"
        ? busy
        : end === "401" ? { status: 401, body: {} } : { status: 204, body: null };
      const response = { ok: status >= 200 && status < 300, status, json: async () => body };
      response.clone = () => ({ ...response });
      return response;
    };
    const listed = request("/api/v1/admin/users/online");
    if (end === "sign-out") {
      await signOut();
    } else {
      await request("/api/v1/admin/settings/motd");
    }
    assert.equal((await listed).status, 503, end);
    assert.equal(asked.filter((path) => path === "/api/v1/admin/users/online").length, 1, end);
  }
});
