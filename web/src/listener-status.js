// Whether the OpenNap endpoints take clients: the listener status document
// (GET /api/v1/status/open-nap-listeners) told as the page shows it. A server whose port
// another program holds starts all the same, so this is where an operator learns that
// nobody can connect. The text helpers are pure; drawing needs the element builder.

export const listenerStatusPath = "/api/v1/status/open-nap-listeners";

const states = new Set(["listening", "retrying", "error", "stopped"]);
const dataPlaneStates = new Set(["online", "degraded", "stopped"]);

// "address:port", with an IPv6 address in brackets.
export function endpointName({ address, port }) {
  return address.includes(":") ? `[${address}]:${port}` : `${address}:${port}`;
}

// The endpoints that take no client, as {name, state, errorId}.
export function notServing(document) {
  return (document?.endpoints ?? [])
    .filter((endpoint) => endpoint.state !== "listening")
    .map((endpoint) => ({
      name: endpointName(endpoint),
      state: states.has(endpoint.state) ? endpoint.state : "error",
      errorId: endpoint.errorId ?? null,
    }));
}

// One endpoint's line: where it is, its state and, when it failed, the error id with
// what it means (an id the page has no text for shows alone).
export function endpointLine(texts, endpoint) {
  const { t, has } = texts;
  const state = states.has(endpoint.state) ? endpoint.state : "error";
  const line = t("settings.listenerStatus.endpoint", {
    endpoint: endpointName(endpoint),
    state: t(`settings.listenerStatus.state.${state}`),
  });
  if (!endpoint.errorId) {
    return line;
  }
  const meaningKey = `settings.listenerStatus.errorMeaning.${endpoint.errorId}`;
  const error = has(meaningKey)
    ? t("settings.listenerStatus.errorWithMeaning", { errorId: endpoint.errorId, meaning: t(meaningKey) })
    : endpoint.errorId;
  return `${line} (${error})`;
}

export function dataPlaneText(t, document) {
  const state = dataPlaneStates.has(document?.dataPlaneState) ? document.dataPlaneState : "stopped";
  return t(`settings.listenerStatus.dataPlane.${state}`);
}

// The status as a block: the data plane's state, then one line per endpoint.
export function listenerStatusBlock(h, texts, document) {
  const serving = document.dataPlaneState === "online";
  return h(
    "div",
    { class: "listener-status", "data-plane-state": document.dataPlaneState ?? "" },
    h("p", { class: serving ? "" : "error", text: dataPlaneText(texts.t, document) }),
    h(
      "ul",
      {},
      ...(document.endpoints ?? []).map((endpoint) =>
        h("li", {
          "data-endpoint": endpointName(endpoint),
          "data-state": endpoint.state,
          class: endpoint.state === "listening" ? "" : "error",
          text: endpointLine(texts, endpoint),
        }),
      ),
    ),
  );
}
