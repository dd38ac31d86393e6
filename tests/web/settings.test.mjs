// The settings frame's writes: If-Match from the read, and a 412 that shows the
// section again from a fresh read under the conflict notice. The frame builds its
// elements through the context's `h`, so a few plain objects stand in for the DOM.
import assert from "node:assert/strict";
import { test } from "node:test";

import { mountSections } from "../../web/src/settings/frame.js";

function element(tag, props = {}, ...children) {
  return {
    tag,
    props,
    children: children.filter((child) => child !== null && child !== undefined),
    replaceChildren(...nodes) {
      this.children = nodes.filter((node) => node !== null && node !== undefined);
    },
    append(...nodes) {
      this.children.push(...nodes);
    },
  };
}

const textOf = (node) =>
  typeof node === "string" ? node : [node.props.text ?? "", ...node.children.map(textOf)].join(" ");

// An API that answers the queued answers in turn and records the requests.
function fakeApi(answers) {
  const requests = [];
  return {
    requests,
    request: async (path, options = {}) => {
      requests.push({ path, ...options });
      const { status, body } = answers.shift();
      return { ok: status >= 200 && status < 300, status, json: async () => body };
    },
    jsonOf: async (response) => response.json(),
    errorCodeOf: async () => null,
    failureText: (status, code) => `failed ${status}${code === null ? "" : ` ${code}`}`,
  };
}

test("a write refused for an old revision shows the section again from a fresh read", async () => {
  const path = "/api/v1/admin/settings/login-notice";
  const api = fakeApi([
    { status: 200, body: { revision: 7, enabled: true } },
    { status: 412, body: { error: "revision_conflict" } },
    { status: 200, body: { revision: 9, enabled: false } },
  ]);
  const seen = [];
  const outcomes = [];
  const cleaned = [];
  const section = {
    id: "login-notice",
    titleKey: "settings.section.loginNotice",
    async mount(context) {
      const read = await context.read(path);
      seen.push(read.document.revision);
      const mine = seen.length;
      if (mine === 1) {
        outcomes.push(await context.write(path, read.document.revision, { enabled: false }));
      }
      return () => cleaned.push(mine);
    },
  };
  const root = element("section");
  const leave = await mountSections(
    { h: element, t: (key) => key, root, route: { path: "/admin/settings", rest: "" }, api, navigate() {} },
    [section],
  );

  assert.deepEqual(api.requests.map((r) => [r.method ?? "GET", r.ifMatch]), [
    ["GET", undefined],
    ["PUT", 7],
    ["GET", undefined],
  ]);
  assert.deepEqual(api.requests[1].body, { enabled: false });
  assert.deepEqual(outcomes, [{ conflict: true }]);
  assert.deepEqual(seen, [7, 9]);
  assert.match(textOf(root), /settings\.revisionConflict/);
  // The first mount, superseded by the reload, is cleaned up at once; the shown one
  // when the frame is left.
  assert.deepEqual(cleaned, [1]);
  leave();
  assert.deepEqual(cleaned, [1, 2]);
});

test("the address picks the section; an unknown one shows no section", async () => {
  const mounted = [];
  const section = (id) => ({ id, titleKey: `settings.section.${id}`, mount: () => mounted.push(id) });
  const list = [section("first"), section("second")];
  const context = (rest) => ({
    h: element,
    t: (key) => key,
    root: element("section"),
    route: { path: "/admin/settings", rest },
    api: fakeApi([]),
    navigate() {},
  });
  await mountSections(context(""), list);
  await mountSections(context("second"), list);
  const unknown = context("third");
  await mountSections(unknown, list);
  assert.deepEqual(mounted, ["first", "second"]);
  assert.match(textOf(unknown.root), /empty\.notFound/);
});

test("listener endpoints are edited one per line and sent as typed when not a port", async () => {
  const { endpointLines, endpointsOfLines } = await import("../../web/src/settings/settings-pages.js");
  const endpoints = [{ address: "0.0.0.0", port: 8888 }, { address: "2001:db8::1", port: 7777 }];
  assert.equal(endpointLines(endpoints), "0.0.0.0 8888\n2001:db8::1 7777");
  assert.deepEqual(endpointsOfLines("0.0.0.0 8888\n\n  2001:db8::1   7777 \n"), endpoints);
  assert.deepEqual(endpointsOfLines("127.0.0.1\n::1 x"), [
    { address: "127.0.0.1", port: "" },
    { address: "::1", port: "x" },
  ]);
});

test("a refused write gives the refusal's body beside the code's text", async () => {
  const path = "/api/v1/admin/settings/server-name";
  const refusal = { error: "server_name_linked_to_skerrow", fqdn: "home.example.net", hosts: ["home.example.net"] };
  const api = fakeApi([{ status: 409, body: refusal }]);
  let written;
  const section = {
    id: "server-name",
    titleKey: "settings.section.serverName",
    async mount(context) {
      written = await context.write(path, 3, { serverName: "other.example.net", displayName: "" });
    },
  };
  await mountSections(
    { h: element, t: (key) => key, root: element("section"), route: { path: "/admin/settings", rest: "" }, api, navigate() {} },
    [section],
  );
  assert.deepEqual(written, { failure: "failed 409 server_name_linked_to_skerrow", status: 409, refusal });
});

test("the server name's host choice comes only from the registration's refusal", async () => {
  const { hostChoiceOf } = await import("../../web/src/settings/server-name.js");
  const linked = { error: "server_name_linked_to_skerrow", fqdn: "home.example.net", hosts: ["home.example.net", "hub.example.net"] };
  const cases = [
    [{ status: 409, refusal: linked }, { fqdn: "home.example.net", hosts: ["home.example.net", "hub.example.net"] }],
    [{ status: 409, refusal: { ...linked, hosts: [] } }, { fqdn: "home.example.net", hosts: [] }],
    [{ status: 422, refusal: { error: "invalid_server_name_settings" } }, null],
    [{ status: 409, refusal: { error: "server_name_linked_to_skerrow" } }, null],
    [{ status: 503, refusal: null }, null],
  ];
  for (const [written, expected] of cases) {
    assert.deepEqual(hostChoiceOf(written), expected, JSON.stringify(written));
  }
});

test("a host change tells what became of the server name, and an unlink what may stay published", async () => {
  const { hostChangeText, unlinkText } = await import("../../web/src/settings/dynamic-dns.js");
  const t = (key, args) => (args === undefined ? key : `${key}(${args.fqdn})`);
  const served = "settings.dynamicDns.served";
  const cases = [
    // The primary host became the server name: a new one reaches clients at the next start.
    [{ primary: "home.example.net", serverNameSaved: true }, "old.example.net",
      `${served} settings.dynamicDns.serverNameNow(home.example.net) settings.serverName.nextStart`],
    [{ primary: "home.example.net", serverNameSaved: true }, null,
      `${served} settings.dynamicDns.serverNameNow(home.example.net) settings.serverName.nextStart`],
    // Already the server name: nothing changed.
    [{ primary: "home.example.net", serverNameSaved: true }, "home.example.net", served],
    [{ primary: "home.example.net", serverNameSaved: false }, "old.example.net",
      `${served} settings.dynamicDns.serverNameKept(home.example.net)`],
    // No primary host: the answer carries no serverNameSaved.
    [{ primary: null }, "old.example.net", served],
  ];
  for (const [answer, before, expected] of cases) {
    assert.equal(hostChangeText(t, served, answer, before), expected, JSON.stringify([answer, before]));
  }
  assert.equal(unlinkText(t, { aaaaMayRemain: true }), "settings.dynamicDns.unlinked settings.dynamicDns.aaaaMayRemain");
  assert.equal(unlinkText(t, { aaaaMayRemain: false }), "settings.dynamicDns.unlinked");
});

test("a refused storage reservation is told with its reason and, when known, the most that fits", async () => {
  const { unreservedText } = await import("../../web/src/settings/settings-pages.js");
  const { createTexts } = await import("../../web/src/texts.js");
  const { default: en } = await import("../../web/locales/en.json", { with: { type: "json" } });
  const { t } = createTexts("en", { en });
  const unreserved = "vwb_backup_server_storage_unreserved";
  const cases = [
    [{ error: unreserved, errorId: "disk-full", maxBytes: 1048576 },
      "The storage area could not be reserved (disk-full): the folder can take at most 1048576 bytes. Nothing was saved."],
    [{ error: unreserved, errorId: "directory", maxBytes: null },
      "The storage area could not be reserved (directory). Nothing was saved."],
    [{ error: "invalid_vwb_backup_settings" }, null],
    [null, null],
  ];
  for (const [refusal, expected] of cases) {
    assert.equal(unreservedText(t, refusal), expected, JSON.stringify(refusal));
  }
});

test("a backup registry that failed to open says the save does not retry it, only the next start", async () => {
  const { backupStatusNote, backupStatusRows } = await import("../../web/src/settings/status-sections.js");
  const cases = [
    [{ state: "unavailable", errorId: "journal-mode" }, "settings.backupStatus.retryAtStart"],
    [{ state: "unavailable", errorId: null }, null],
    [{ state: "disabled", errorId: null }, null],
    [{ state: "ready", errorId: null, serverStorageErrorId: "directory" }, null],
  ];
  for (const [status, expected] of cases) {
    assert.equal(backupStatusNote(status), expected, JSON.stringify(status));
  }
  assert.deepEqual(backupStatusRows({ state: "unavailable", errorId: "sqlite" }).slice(0, 2), [
    ["settings.backupStatus.state", "settings.backupStatus.unavailable"],
    ["settings.backupStatus.errorId", "sqlite"],
  ]);
});
