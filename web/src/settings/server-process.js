// The server process: how many users are connected, and restarting or shutting the
// server down, each after a confirmation that says how many users it disconnects.
import { confirmDialog } from "../dialog.js";
import { epochBeforeRestart, watchRestart } from "../restart-watch.js";

export const id = "server-process";
export const titleKey = "settings.section.serverProcess";

const path = "/api/v1/admin/server-process";

// Confirms `action` ("restart" or "shutdown") in a dialog naming the users it disconnects
// (`count` reads them), then asks for it: null when not confirmed, "" when the server
// took it, else the failure's text. `busy` is told when the request starts (true) and
// when it failed (false). A restart the server took loads the page again once the server
// is back; `late` runs when it does not come back.
export async function confirmServerAction(context, action, count, busy, { headingKey, detailKey, confirmKey }, late = () => {}) {
  const { t, texts } = context;
  const n = await count();
  const confirmed = await confirmDialog(texts, {
    heading: t(headingKey),
    detail: n === null ? t("control.usersWillBeDisconnected") : t(detailKey, { count: n }),
    confirm: t(confirmKey),
  });
  if (!confirmed) {
    return null;
  }
  busy(true);
  let failure;
  try {
    // What tells the restarted server from the one that took the request.
    const before = action === "restart" ? await epochBeforeRestart() : null;
    const response = await context.api.request(`${path}/${action}`, { method: "POST" });
    if (response.ok) {
      context.serverStopping();
      if (action === "restart") {
        watchRestart({ before, back: () => window.location.reload(), late });
      }
      return "";
    }
    failure = context.api.failureText(response.status, await context.api.errorCodeOf(response));
  } catch {
    failure = t("management.errors.unreachable");
  }
  busy(false);
  return failure;
}

// The count of connected users; null when the server cannot tell.
export async function connectedUsers(context) {
  try {
    return (await context.read(path)).document?.connectedUsers ?? null;
  } catch {
    return null; // unreachable: an unknown count
  }
}

export const restartKeys = {
  headingKey: "control.restartHeading",
  detailKey: "control.restartDetail",
  confirmKey: "control.restart",
  doneKey: "control.restarting",
};

export async function mount(context) {
  const { h, t, root } = context;
  const users = h("p", { class: "users" });
  const status = h("p", { role: "status" });
  const restart = h("button", { type: "button", name: "restart", text: t("control.restart") });
  const shutdown = h("button", {
    type: "button",
    name: "shutdown",
    class: "danger",
    text: t("control.shutdown"),
  });
  root.replaceChildren(users, h("div", { class: "actions" }, restart, shutdown), status);

  // The current count, shown and returned; null when the server cannot tell.
  const count = async () => {
    const n = await connectedUsers(context);
    users.textContent =
      n === null ? t("control.connectedUsersUnavailable") : t("control.connectedUsers", { count: n });
    return n;
  };
  await count();

  const busy = (on) => {
    restart.disabled = on;
    shutdown.disabled = on;
  };
  const late = () => {
    status.className = "error";
    status.textContent = t("control.restartLate");
  };
  const act = async (action, keys) => {
    const failure = await confirmServerAction(context, action, count, busy, keys, late);
    if (failure === null) {
      return;
    }
    status.className = failure === "" ? "" : "error";
    status.textContent = failure === "" ? t(keys.doneKey) : failure;
  };
  restart.addEventListener("click", () => act("restart", restartKeys));
  shutdown.addEventListener("click", () =>
    act("shutdown", {
      headingKey: "control.shutdownHeading",
      detailKey: "control.shutdownDetail",
      confirmKey: "control.shutdown",
      doneKey: "control.stopping",
    }),
  );
}
