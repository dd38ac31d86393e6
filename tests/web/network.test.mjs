// The linked servers' and guild peers' forms: what they send for an add and for a
// change, what a listed row puts back into them, the port lists' text and a peer's
// state cell; the rows of a port check and of a UPnP run.
import assert from "node:assert/strict";
import { test } from "node:test";

import { createTexts } from "../../web/src/texts.js";
import en from "../../web/locales/en.json" with { type: "json" };

const {
  accountsLeftOutText, linkErrorText, linkSettingsRequestOf, linkStateText, linkedServerFieldsOf,
  linkedServerRequestOf, namesAnotherEntry,
} = await import("../../web/views/link-servers.js");
const { guildPeerFieldsOf, guildPeerRequestOf, guildStateOf } = await import("../../web/views/guild.js");
const { portListOf } = await import("../../web/src/port-list.js");
const { resultRows } = await import("../../web/src/settings/network.js");

const serverFields = {
  hostname: "  Peer.Example ", port: "8888", enabled: true, password: "", remotePassword: "",
  authentication: "resolve", lanOverrideIp: " ", compressionMode: "auto", autoReconnect: false,
  reconnectSeconds: "", redirectTarget: true, comment: "", tlsFingerprint: "",
};

test("the server form sends every shown setting; empty optional fields are left out", () => {
  const cases = [
    // An add always carries the password (the server refuses an empty one).
    ["POST", {}, { hostname: "Peer.Example", port: 8888, enabled: true, password: "", authentication: "resolve",
      compressionMode: "auto", autoReconnect: false, redirectTarget: true, comment: "" }],
    // A change without a password keeps the stored ones.
    ["PUT", {}, { hostname: "Peer.Example", port: 8888, enabled: true, authentication: "resolve",
      compressionMode: "auto", autoReconnect: false, redirectTarget: true, comment: "" }],
    ["PUT", { password: "s3cret", remotePassword: "other", lanOverrideIp: " 10.0.0.2 ", reconnectSeconds: "90",
      tlsFingerprint: " ab ", compressionMode: "max", comment: " kept as typed " },
    { hostname: "Peer.Example", port: 8888, enabled: true, password: "s3cret", remotePassword: "other",
      authentication: "resolve", lanOverrideIp: "10.0.0.2", compressionMode: "max", autoReconnect: false,
      reconnectSeconds: 90, redirectTarget: true, comment: " kept as typed ", tlsFingerprint: "ab" }],
  ];
  for (const [method, change, expected] of cases) {
    assert.deepEqual(linkedServerRequestOf({ ...serverFields, ...change }, method), expected, JSON.stringify(change));
  }
});

test("a listed server fills the form so that a change sends its settings back unchanged", () => {
  const row = {
    hostname: "peer.example", port: 7777, enabled: false, authMode: "password", lanOverrideIp: "10.0.0.2",
    compressionMode: "none", autoReconnect: true, reconnectSeconds: 30, redirectTarget: false, comment: "north",
    tlsFingerprint: null, hasPassword: true,
  };
  assert.deepEqual(linkedServerRequestOf(linkedServerFieldsOf(row), "PUT"), {
    hostname: "peer.example", port: 7777, enabled: false, authentication: "password", lanOverrideIp: "10.0.0.2",
    compressionMode: "none", autoReconnect: true, reconnectSeconds: 30, redirectTarget: false, comment: "north",
  });
  // Words this page does not offer fall back to the defaults the form shows: a password,
  // never the mode that trusts DNS.
  const odd = linkedServerFieldsOf({ ...row, authMode: "other", compressionMode: "zip" });
  assert.deepEqual([odd.authentication, odd.compressionMode], ["password", "auto"]);
});

test("a change names the edited entry unless its host name (as the server keeps it) or port differs", () => {
  const edited = { hostname: "peer.example", port: 7777 };
  const cases = [
    [edited, { hostname: " Peer.EXAMPLE ", port: 7777 }, false],
    [edited, { hostname: "peer.example", port: 7778 }, true],
    [edited, { hostname: "other.example", port: 7777 }, true],
    // Typed into an empty form: the server decides.
    [null, { hostname: "peer.example", port: 1 }, false],
  ];
  for (const [from, body, moved] of cases) {
    assert.equal(namesAnotherEntry(from, body), moved, JSON.stringify([from, body]));
  }
});

test("a port list (the redirect ports, the ports to check): numbers apart by commas or blanks, else refused", () => {
  const cases = [
    ["8875", [8875]],
    ["8875, 8875,7000", [8875, 8875, 7000]],
    ["  ", []],
    ["0 65535", [0, 65535]],
    ["65536", null],
    ["88a75", null],
    ["-1", null],
    ["1.5", null],
  ];
  for (const [text, expected] of cases) {
    assert.deepEqual(portListOf(text), expected, text);
  }
});

test("the link settings form sends the five switches and the limit, empty as none", () => {
  const fields = { hubMode: true, syncBans: false, syncRegistered: true, acceptRemoteUsers: false, syncBlocks: true };
  assert.deepEqual(linkSettingsRequestOf({ ...fields, maxDirectLinks: " " }), { ...fields, maxDirectLinks: 0 });
  assert.deepEqual(linkSettingsRequestOf({ ...fields, maxDirectLinks: "4" }).maxDirectLinks, 4);
});

test("the peer form: the key only when typed (always on an add), an empty address as none", () => {
  const fields = { hostname: " peer.example ", port: "8890", connectHost: "  ", enabled: true, autoReconnect: false,
    comment: "east", key: "  " };
  const base = { hostname: "peer.example", port: 8890, connectHost: null, enabled: true, autoReconnect: false,
    comment: "east" };
  assert.deepEqual(guildPeerRequestOf(fields, "POST"), { ...base, key: "" });
  assert.deepEqual(guildPeerRequestOf(fields, "PUT"), base);
  assert.deepEqual(guildPeerRequestOf({ ...fields, key: " 00ff ", connectHost: " 10.0.0.9 " }, "PUT"),
    { ...base, connectHost: "10.0.0.9", key: "00ff" });
  const row = { ...base, connectHost: "10.0.0.9", hasKey: true, status: null, remoteAbbreviation: "" };
  assert.deepEqual(guildPeerRequestOf(guildPeerFieldsOf(row), "PUT"), { ...base, connectHost: "10.0.0.9" });
});

test("a peer's state cell tells the state, a session's direction and the last error", () => {
  const { t } = createTexts("en", { en });
  const idle = { state: "idle", direction: null, lastError: null };
  const cases = [
    [null, "Not running"],
    [idle, "Idle"],
    [{ ...idle, state: "connected", direction: "outbound" }, "Connected (outbound)"],
    [{ ...idle, state: "waiting", lastError: "refused" }, "Waiting to retry last error: refused"],
    [{ ...idle, state: "state-unavailable", lastError: "state-unavailable" }, "State unavailable"],
    [{ ...idle, state: "future-word" }, "future-word"],
    // How the last session ended: a named reason and one kept by its number.
    [{ ...idle, state: "waiting", lastClose: { at: 5, by: "remote", description: "", reason: 5 } },
      "Waiting to retry last close: Authentication failed (Peer)"],
    [{ ...idle, lastClose: { at: 5, by: "network", description: "connect-failed", reason: 8 } },
      "Idle last close: No response (Network)"],
    [{ ...idle, lastClose: { at: 5, by: "local", description: "", reason: 200 } },
      "Idle last close: Reason 200 (This server)"],
    [{ ...idle, state: "connected", lastClose: { at: 5, by: "local", description: "", reason: 1 } }, "Connected"],
  ];
  for (const [status, expected] of cases) {
    assert.equal(guildStateOf(status, t), expected, JSON.stringify(status));
  }
});

test("a linked server's state cell: the live state's words, none while it is unknown", () => {
  const { t } = createTexts("en", { en });
  const cases = [
    [{ state: null, stateVia: null }, null],
    [{ state: "linked", stateVia: null }, "Linked"],
    [{ state: "linked_via", stateVia: "hub.example" }, "Linked through hub.example"],
    [{ state: "disconnected", stateVia: null }, "Not linked"],
    [{ state: "future-word", stateVia: null }, "future-word"],
  ];
  for (const [row, expected] of cases) {
    assert.equal(linkStateText(row, t), expected, row.state);
  }
});

test("a linked server's last-error cell: the reason in words with the server's own word, none without one", () => {
  const { t } = createTexts("en", { en });
  const cases = [
    [{ state: null, lastError: null }, null],
    [{ state: "linked" }, null],
    [{ state: "disconnected", lastError: "unreachable" }, "Cannot connect (unreachable)"],
    [{ state: "disconnected", lastError: "remote_closed" }, "Closed by the other server (remote_closed)"],
    [{ state: "disconnected", lastError: "future-word" }, "future-word"],
  ];
  for (const [row, expected] of cases) {
    assert.equal(linkErrorText(row, t), expected, JSON.stringify(row));
  }
});

test("a linked server's accounts cell: those the initial sync left out, with those still to send", () => {
  const { t } = createTexts("en", { en });
  const cases = [
    [{ accountsLeftOut: null, accountsPending: null }, null],
    [{}, null],
    [{ accountsLeftOut: 0, accountsPending: 0 }, "0"],
    [{ accountsLeftOut: 91908, accountsPending: 0 }, "91,908"],
    [{ accountsLeftOut: 91908, accountsPending: 4096 }, "91,908 (4,096 still to send)"],
  ];
  for (const [row, expected] of cases) {
    assert.equal(accountsLeftOutText(row, t), expected, JSON.stringify(row));
  }
});

test("a port check's and a UPnP run's rows: one per port, the words as texts", () => {
  const { t } = createTexts("en", { en });
  const checked = resultRows(t, {
    service: "https://api.example",
    results: [
      { port: 8888, result: "reachable" },
      { port: 6699, result: "rate_limited" },
      { port: 7000, result: "future-word" },
    ],
  });
  assert.deepEqual(checked, [
    { port: 8888, mapping: null, reachability: "Reachable" },
    { port: 6699, mapping: null, reachability: "Not checked: too many checks, try again in ten minutes" },
    { port: 7000, mapping: null, reachability: "The check failed" },
  ]);
  const mapped = resultRows(t, {
    results: [
      { port: 8888, mapping: "mapped_behind_nat", routerAddress: "10.0.0.1", reachability: "closed" },
      { port: 6699, mapping: "refused_conflict", routerAddress: null, reachability: "not_checked" },
      { port: 7000, mapping: "future-word", routerAddress: null, reachability: "timeout" },
    ],
  });
  assert.deepEqual(mapped, [
    { port: 8888, mapping: "Forwarded, but another router stands in front of it (10.0.0.1)", reachability: "Closed" },
    { port: 6699, mapping: "Refused: the port is forwarded elsewhere", reachability: "Not checked" },
    { port: 7000, mapping: "The router cannot be used", reachability: "No answer in time" },
  ]);
  assert.deepEqual(resultRows(t, null), []);
});
