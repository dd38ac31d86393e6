// The listener status as the page tells it: which endpoints take no client, and each
// endpoint's line with its state and error in both languages.
import assert from "node:assert/strict";
import { test } from "node:test";

import { createTexts } from "../../web/src/texts.js";
import { dataPlaneText, endpointLine, notServing } from "../../web/src/listener-status.js";
import { en, ja } from "./builtin-texts.mjs";

const degraded = {
  desiredRevision: 3,
  dataPlaneState: "degraded",
  endpoints: [
    { address: "0.0.0.0", port: 8888, state: "listening", errorId: null },
    { address: "::", port: 8888, state: "error", errorId: "OPENNAP_BIND_FAILED" },
    { address: "127.0.0.1", port: 7777, state: "retrying", errorId: null },
    { address: "127.0.0.2", port: 7778, state: "error", errorId: "SOME_NEW_ID" },
  ],
};

test("only the endpoints that do not listen are reported, IPv6 in brackets", () => {
  assert.deepEqual(notServing(degraded), [
    { name: "[::]:8888", state: "error", errorId: "OPENNAP_BIND_FAILED" },
    { name: "127.0.0.1:7777", state: "retrying", errorId: null },
    { name: "127.0.0.2:7778", state: "error", errorId: "SOME_NEW_ID" },
  ]);
  assert.deepEqual(notServing({ dataPlaneState: "online", endpoints: [] }), []);
  assert.deepEqual(notServing(null), []);
});

test("an endpoint's line names its state and its error, explained where the page knows it", () => {
  const english = createTexts("en", { en, ja });
  const japanese = createTexts("ja", { en, ja });
  const [listening, failed, retrying, unknown] = degraded.endpoints;
  assert.equal(endpointLine(english, listening), "0.0.0.0:8888: listening");
  assert.equal(endpointLine(english, retrying), "127.0.0.1:7777: retrying");
  assert.equal(
    endpointLine(english, failed),
    `[::]:8888: not serving (OPENNAP_BIND_FAILED: ${en["settings.listenerStatus.errorMeaning.OPENNAP_BIND_FAILED"]})`,
  );
  assert.equal(endpointLine(english, unknown), "127.0.0.2:7778: not serving (SOME_NEW_ID)");
  assert.ok(endpointLine(japanese, failed).startsWith(`[::]:8888: ${ja["settings.listenerStatus.state.error"]}`));
  assert.equal(dataPlaneText(english.t, degraded), en["settings.listenerStatus.dataPlane.degraded"]);
  assert.equal(dataPlaneText(japanese.t, { dataPlaneState: "stopped" }), ja["settings.listenerStatus.dataPlane.stopped"]);
});
