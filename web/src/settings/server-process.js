// The server process: how many users are connected, and restarting or shutting the
// server down, each after a confirmation that says how many users it disconnects.
import { confirmDialog } from "../dialog.js";

export const id = "server-process";
export const titleKey = "settings.section.serverProcess";

const path = "/api/v1/admin/server-process";

export async function mount(context) {
  const { h, t, root, texts } = context;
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
    let n = null;
    try {
      n = (await context.read(path)).document?.connectedUsers ?? null;
    } catch {
      // Unreachable: told as an unknown count.
    }
    users.textContent =
      n === null ? t("control.connectedUsersUnavailable") : t("control.connectedUsers", { count: n });
    return n;
  };
  await count();

  // Confirms `action` in a dialog naming the users it disconnects, then asks for it.
  const act = async (action, { headingKey, detailKey, confirmKey, doneKey }) => {
    const n = await count();
    const confirmed = await confirmDialog(texts, {
      heading: t(headingKey),
      detail: n === null ? t("control.usersWillBeDisconnected") : t(detailKey, { count: n }),
      confirm: t(confirmKey),
    });
    if (!confirmed) {
      return;
    }
    restart.disabled = true;
    shutdown.disabled = true;
    let failure;
    try {
      const response = await context.api.request(`${path}/${action}`, { method: "POST" });
      if (response.ok) {
        context.serverStopping();
        status.className = "";
        status.textContent = t(doneKey);
        return;
      }
      failure = context.api.failureText(response.status, await context.api.errorCodeOf(response));
    } catch {
      failure = t("management.errors.unreachable");
    }
    restart.disabled = false;
    shutdown.disabled = false;
    status.className = "error";
    status.textContent = failure;
  };
  restart.addEventListener("click", () =>
    act("restart", {
      headingKey: "control.restartHeading",
      detailKey: "control.restartDetail",
      confirmKey: "control.restart",
      doneKey: "control.restarting",
    }),
  );
  shutdown.addEventListener("click", () =>
    act("shutdown", {
      headingKey: "control.shutdownHeading",
      detailKey: "control.shutdownDetail",
      confirmKey: "control.shutdown",
      doneKey: "control.stopping",
    }),
  );
}
