// The guild peers: every registered peer with its live connection state, a form that
// adds a peer or changes one, and on each row the buttons that fill that form, dial the
// peer now or remove it. Above the table, whether the guild runs here and which servers
// of this server's link cluster keep it out of the guild. The guild's link events on the
// events socket redraw the states. Bundled apart from the shell; everything it needs
// comes in the mount context.
import { coalesced } from "../src/lists/live.js";
import { newestLoad } from "../src/newest-load.js";

const path = "/api/v1/admin/guild-peers";

// The request body of the peer form for `method` ("POST" adds, "PUT" changes). The key
// is left out when the field is empty: an add is then refused, a change keeps the
// stored key. An empty connect address is none.
export function guildPeerRequestOf(fields, method) {
  const body = {
    hostname: fields.hostname.trim(),
    port: Number(fields.port),
    connectHost: fields.connectHost.trim() === "" ? null : fields.connectHost.trim(),
    enabled: Boolean(fields.enabled),
    autoReconnect: Boolean(fields.autoReconnect),
    comment: fields.comment,
  };
  if (fields.key.trim() !== "" || method === "POST") {
    body.key = fields.key.trim();
  }
  return body;
}

// The peer form's values for a listed peer; its key is never listed, so the field stays
// empty (kept on a change).
export function guildPeerFieldsOf(row) {
  return {
    hostname: row.hostname,
    port: String(row.port),
    connectHost: row.connectHost ?? "",
    enabled: row.enabled,
    autoReconnect: row.autoReconnect,
    comment: row.comment,
    key: "",
  };
}

// The label of a stored close reason code: codes 1 to 14 are named, any other is shown
// by its number.
export function guildCloseReasonOf(code, t) {
  return Number.isInteger(code) && code >= 1 && code <= 14
    ? t(`management.guild.reason.${code}`) : t("management.guild.reason.other", { code: String(code) });
}

// The state cell of a peer: its state's text, with the direction of a connected session,
// the last error and how its last session ended when there is one; "not running"
// without a guild service.
export function guildStateOf(status, t) {
  if (status === null || status === undefined) {
    return t("management.guild.notRunningState");
  }
  const stateKey = `management.guild.state.${status.state}`;
  let text = t(stateKey);
  if (text === stateKey) {
    text = status.state;
  }
  if (status.direction) {
    text += ` (${t(`management.guild.direction.${status.direction}`)})`;
  }
  if (status.lastError && status.state !== "state-unavailable") {
    text += ` ${t("management.guild.lastError", { error: status.lastError })}`;
  }
  if (status.lastClose && status.state !== "connected") {
    const byKey = `log.guild.by.${status.lastClose.by}`;
    const by = t(byKey);
    text += ` ${t("management.guild.lastClose", {
      reason: guildCloseReasonOf(status.lastClose.reason, t), by: by === byKey ? status.lastClose.by : by,
    })}`;
  }
  return text;
}

export function mount(context) {
  const { h, t, root, api } = context;
  const status = h("p", { role: "status" });
  const running = h("p", { class: "note guild-running" });
  const ineligible = h("div", { class: "guild-ineligible" });
  const body = h("tbody");

  const say = (text, error = false) => {
    status.className = error ? "error" : "";
    status.textContent = text;
  };
  const loads = newestLoad(say, t);

  const refusal = async (response) => {
    const answer = await api.jsonOf(response);
    const code = answer !== null && typeof answer.error === "string" ? answer.error : null;
    const text = api.failureText(response.status, code);
    return code === "guild_peer_same_cluster" && typeof answer.peer === "string"
      ? `${text} ${t("management.guild.sameClusterVia", { peer: answer.peer })}` : text;
  };

  // Sends one change; true when it was done, after saying so.
  const send = async (method, target, payload, doneKey, hostname) => {
    let response;
    try {
      response = await api.request(target, { method, body: payload });
    } catch {
      say(t("management.errors.unreachable"), true);
      return false;
    }
    if (!response.ok) {
      say(await refusal(response), true);
      return false;
    }
    const answer = response.status === 204 ? null : await api.jsonOf(response);
    await load();
    const done = t(doneKey, { hostname });
    say(answer?.restartRequired ? `${done} ${t("management.guild.restartRequired")}` : done);
    return true;
  };

  const text = (name, labelKey, attributes = {}) =>
    h("label", {}, h("span", { text: t(labelKey) }), " ",
      h("input", { type: "text", name, autocomplete: "off", ...attributes }));
  const box = (name, labelKey) =>
    h("label", {}, h("input", { type: "checkbox", name, checked: true }), " ", t(labelKey));
  const form = h(
    "form",
    { class: "add-form guild-peer-edit" },
    text("hostname", "table.hostname"),
    text("port", "table.port", { type: "number", min: "1", max: "65535" }),
    text("connectHost", "management.guild.connectHost"),
    text("key", "management.guild.key", { type: "password", autocomplete: "new-password" }),
    text("comment", "table.comment"),
    box("enabled", "table.enabled"),
    box("autoReconnect", "management.guild.autoReconnect"),
    h("button", { type: "submit", name: "add-peer", value: "POST", text: t("management.guild.add") }),
    h("button", { type: "submit", name: "change-peer", value: "PUT", text: t("management.guild.change") }),
  );
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const value = (name) => form.elements.namedItem(name);
    const fields = {};
    for (const name of ["hostname", "port", "connectHost", "key", "comment"]) {
      fields[name] = value(name).value;
    }
    for (const name of ["enabled", "autoReconnect"]) {
      fields[name] = value(name).checked;
    }
    const method = event.submitter?.value === "PUT" ? "PUT" : "POST";
    const payload = guildPeerRequestOf(fields, method);
    const doneKey = method === "POST" ? "management.guild.added" : "management.guild.changed";
    if (await send(method, path, payload, doneKey, payload.hostname)) {
      form.reset();
      editing(false);
    }
  });

  // Only a peer being edited has a stored key that an empty field keeps.
  const editing = (on) => {
    const label = form.elements.namedItem("key").closest("label").querySelector("span");
    label.textContent = t(on ? "management.guild.keyKept" : "management.guild.key");
  };

  const fill = (row) => {
    editing(true);
    for (const [name, value] of Object.entries(guildPeerFieldsOf(row))) {
      const input = form.elements.namedItem(name);
      if (input.type === "checkbox") {
        input.checked = value;
      } else {
        input.value = value;
      }
    }
    form.elements.namedItem("hostname").focus();
  };

  const remove = async (row) => {
    const confirmed = await context.confirm({
      heading: t("management.guild.removeHeading", { hostname: row.hostname }),
      detail: t("management.guild.removeDetail"),
      confirm: t("management.guild.remove"),
    });
    if (confirmed) {
      await send("DELETE", path, { hostname: row.hostname }, "management.guild.removed", row.hostname);
    }
  };

  const columns = ["table.hostname", "table.port", "table.state", "table.users", "table.files", "table.enabled",
    "table.comment", "table.actions"];
  const rowOf = (row) => {
    const peer = row.status;
    const cells = [
      row.hostname,
      String(row.port),
      guildStateOf(peer, t),
      peer ? String(peer.users) : t("table.none"),
      peer && peer.files !== null ? String(peer.files) : t("table.none"),
      t(row.enabled ? "table.yes" : "table.no"),
      row.comment,
    ].map((cell) => h("td", { text: cell }));
    cells[2].dataset.state = peer?.state ?? "";
    cells.push(h("td", { class: "actions" }, h("div", {},
      h("button", { type: "button", name: "edit-peer", text: t("management.guild.edit"), onclick: () => fill(row) }),
      h("button", { type: "button", name: "connect-peer", text: t("management.guild.connect"),
        onclick: () => send("POST", `${path}/connect`, { hostname: row.hostname }, "management.guild.connectStarted",
          row.hostname) }),
      h("button", { type: "button", name: "remove-peer", class: "danger", text: t("management.guild.remove"),
        onclick: () => remove(row) }),
    )));
    return h("tr", { "data-id": row.hostname }, ...cells);
  };

  async function load() {
    const response = await loads.send(() => api.request(path));
    if (response === null) {
      return;
    }
    if (!response.ok) {
      say(await refusal(response), true);
      return;
    }
    const document = await api.jsonOf(response);
    running.textContent = t(document.running ? "management.guild.running" : "management.guild.notRunning");
    running.dataset.running = String(document.running);
    const barred = document.availability?.ineligibleServers ?? [];
    ineligible.replaceChildren(...(barred.length === 0 ? [] : [
      h("p", { class: "error", text: t("management.guild.ineligible") }),
      h("ul", {}, ...barred.map((server) => h("li", { text: server }))),
    ]));
    // Rows read again as they are shown already are left in place.
    const shown = JSON.stringify(document.rows);
    if (shown === drawn) {
      return;
    }
    drawn = shown;
    body.replaceChildren(...document.rows.map(rowOf));
    if (document.rows.length === 0) {
      body.append(h("tr", {}, h("td", { colspan: String(columns.length), text: t("management.guild.empty") })));
    }
  }
  let drawn = null;

  const refresh = h("button", { type: "button", name: "refresh", text: t("management.guild.refresh"),
    onclick: () => load() });
  root.replaceChildren(
    h("h1", { text: t("views.guild") }),
    running,
    ineligible,
    form,
    h("table", { class: "list guild-peers" },
      h("thead", {}, h("tr", {}, ...columns.map((key) => h("th", { scope: "col", text: t(key) })))),
      body),
    h("div", { class: "pager" }, refresh),
    status,
  );
  // The guild's link events come on the events socket: each redraws the peers' states.
  const again = coalesced(() => load(), 250);
  const stopLog = context.events.listen("log", (message) => {
    if (message.type === "log" && message.data?.category === "guild") {
      again.poke();
    }
  });
  load();
  return () => {
    loads.drop();
    again.stop();
    stopLog();
  };
}
