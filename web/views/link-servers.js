// The configured linked servers with their live state, as far as the server knows it: a
// form that adds a server or changes one, on each row the buttons that fill that form,
// start the link, close it or remove the server, and below the list the link settings
// and the redirect settings. Bundled apart from the shell; everything it needs comes in
// the mount context.
import { mountList } from "../src/lists/list-view.js";
import { announces } from "../src/lists/live.js";
import { sendChange } from "../src/lists/requests.js";
import { portListOf } from "../src/port-list.js";

const path = "/api/v1/admin/linked-servers";
const compressionModes = ["auto", "none", "max"];
// The add form starts on "password": "resolve" trusts whatever the peer's name resolves to.
const authenticationModes = ["password", "resolve"];
const linkFlags = ["hubMode", "syncBans", "syncRegistered", "acceptRemoteUsers", "syncBlocks"];

// The request body of the server form for `method` ("POST" adds, "PUT" changes). Every
// setting the form shows is sent, so a change keeps what the form holds; empty optional
// texts and numbers are left out (the server then takes its default or, on a change,
// clears the address and the fingerprint). An empty password on a change keeps the
// stored one; an empty remote password on an add is the password.
export function linkedServerRequestOf(fields, method) {
  const body = {
    hostname: fields.hostname.trim(),
    port: Number(fields.port),
    enabled: Boolean(fields.enabled),
  };
  if (fields.password !== "" || method === "POST") {
    body.password = fields.password;
  }
  if (fields.remotePassword !== "") {
    body.remotePassword = fields.remotePassword;
  }
  body.authentication = fields.authentication;
  if (fields.lanOverrideIp.trim() !== "") {
    body.lanOverrideIp = fields.lanOverrideIp.trim();
  }
  body.compressionMode = fields.compressionMode;
  body.autoReconnect = Boolean(fields.autoReconnect);
  if (String(fields.reconnectSeconds).trim() !== "") {
    body.reconnectSeconds = Number(fields.reconnectSeconds);
  }
  body.redirectTarget = Boolean(fields.redirectTarget);
  body.comment = fields.comment;
  if (fields.tlsFingerprint.trim() !== "") {
    body.tlsFingerprint = fields.tlsFingerprint.trim();
  }
  return body;
}

// Whether a change of the entry `edited` ({hostname, port}, the row the form was filled
// from) would name another entry: the host name and the port select the entry a change
// writes and are never changed by it, so another port (or host name) in the form asks
// for a removal and an add, not a change. The host name is compared as the server keeps
// it, trimmed and in lower case.
export function namesAnotherEntry(edited, body) {
  if (!edited) {
    return false;
  }
  const host = (name) => String(name).trim().toLowerCase();
  return host(edited.hostname) !== host(body.hostname) || Number(edited.port) !== body.port;
}

// The server form's values for a listed row; the passwords are never listed, so they
// stay empty (kept on a change).
export function linkedServerFieldsOf(row) {
  return {
    hostname: row.hostname,
    port: String(row.port),
    enabled: row.enabled,
    password: "",
    remotePassword: "",
    authentication: authenticationModes.includes(row.authMode) ? row.authMode : authenticationModes[0],
    lanOverrideIp: row.lanOverrideIp ?? "",
    compressionMode: compressionModes.includes(row.compressionMode) ? row.compressionMode : "auto",
    autoReconnect: row.autoReconnect,
    reconnectSeconds: String(row.reconnectSeconds),
    redirectTarget: row.redirectTarget,
    comment: row.comment,
    tlsFingerprint: row.tlsFingerprint ?? "",
  };
}

// The link settings form's request: the five switches and the limit (empty is none).
export function linkSettingsRequestOf(fields) {
  const body = {};
  for (const flag of linkFlags) {
    body[flag] = Boolean(fields[flag]);
  }
  const limit = String(fields.maxDirectLinks).trim();
  body.maxDirectLinks = limit === "" ? 0 : Number(limit);
  return body;
}

// The state cell of a listed server: the word of its live state (with the server a
// link through another one is reached by); none while the link layer's state is unknown.
export function linkStateText(row, t) {
  if (row.state === null || row.state === undefined) {
    return null;
  }
  const key = `management.link.state.${row.state}`;
  const text = t(key, { via: row.stateVia ?? "" });
  return text === key ? row.state : text;
}

// The last-error cell of a listed server: why its link last ended or could not be made
// (with the server's own word for it, which the documents and the API use), while it is
// not linked; none without one.
export function linkErrorText(row, t) {
  if (row.lastError === null || row.lastError === undefined) {
    return null;
  }
  const key = `management.link.error.${row.lastError}`;
  const text = t(key);
  return text === key ? row.lastError : text;
}

// The accounts cell of a listed server: how many of this server's registered accounts
// its link's initial sync did not carry, with those still to be sent after it; none when
// the link carries no accounts or is down.
export function accountsLeftOutText(row, t) {
  if (row.accountsLeftOut === null || row.accountsLeftOut === undefined) {
    return null;
  }
  const count = (value) => value.toLocaleString("en-US");
  if (!row.accountsPending) {
    return count(row.accountsLeftOut);
  }
  return t("management.link.accountsPending", { count: count(row.accountsLeftOut), pending: count(row.accountsPending) });
}

export function mount(context) {
  const { h, t, api } = context;
  let serverForm;
  // The entry the form was filled from by its row's Edit, until the form is emptied.
  let edited = null;
  // Only an entry being edited has a stored password that an empty field keeps.
  const editing = (entry) => {
    edited = entry;
    const label = serverForm.elements.namedItem("password").closest("label").querySelector("span");
    label.textContent = t(entry ? "management.link.passwordKept" : "management.link.password");
  };

  const send = async (tools, init, doneKey, hostname) => {
    const response = await sendChange(context, tools, path, init);
    if (!response) {
      return false;
    }
    const answer = await api.jsonOf(response);
    await tools.restart();
    const done = t(doneKey, { hostname });
    tools.say(answer?.restartRequired ? `${done} ${t("management.link.restartRequired")}` : done);
    return true;
  };

  const text = (name, labelKey, attributes = {}) =>
    h("label", {}, h("span", { text: t(labelKey) }), " ",
      h("input", { type: "text", name, autocomplete: "off", ...attributes }));
  const box = (name, labelKey, checked) =>
    h("label", {}, h("input", { type: "checkbox", name, checked }), " ", t(labelKey));
  const choice = (name, labelKey, words, wordText) =>
    h("label", {}, t(labelKey), " ", h("select", { name },
      ...words.map((word) => h("option", { value: word, text: wordText(word) }))));

  const serverEditor = (tools) => {
    const form = h(
      "form",
      { class: "add-form link-server-edit" },
      text("hostname", "table.hostname"),
      text("port", "table.port", { type: "number", min: "1", max: "65535", value: "8888" }),
      text("password", "management.link.password", { type: "password", autocomplete: "new-password" }),
      text("remotePassword", "management.link.remotePassword", { type: "password", autocomplete: "new-password" }),
      choice("authentication", "management.link.authentication", authenticationModes,
        (word) => t(`management.link.auth.${word}`)),
      text("lanOverrideIp", "management.link.lanOverrideIp"),
      choice("compressionMode", "management.link.compressionMode", compressionModes,
        (word) => t(`management.link.compression.${word}`)),
      text("reconnectSeconds", "management.link.reconnectSeconds", { type: "number", min: "1", value: "60" }),
      text("comment", "table.comment"),
      text("tlsFingerprint", "management.link.tlsFingerprint"),
      box("enabled", "table.enabled", true),
      box("autoReconnect", "management.link.autoReconnect", true),
      box("redirectTarget", "management.link.redirectTarget", true),
      h("button", { type: "submit", name: "add-server", value: "POST", text: t("management.link.add") }),
      h("button", { type: "submit", name: "change-server", value: "PUT", text: t("management.link.change") }),
      h("p", { class: "note", text: t("management.link.changeKeepsName") }),
    );
    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      const value = (name) => form.elements.namedItem(name);
      const fields = {};
      for (const name of ["hostname", "port", "password", "remotePassword", "authentication", "lanOverrideIp",
        "compressionMode", "reconnectSeconds", "comment", "tlsFingerprint"]) {
        fields[name] = value(name).value;
      }
      for (const name of ["enabled", "autoReconnect", "redirectTarget"]) {
        fields[name] = value(name).checked;
      }
      const method = event.submitter?.value === "PUT" ? "PUT" : "POST";
      const body = linkedServerRequestOf(fields, method);
      if (method === "PUT" && namesAnotherEntry(edited, body)) {
        tools.say(t("management.link.nameChanged", { hostname: edited.hostname, port: String(edited.port) }), true);
        return;
      }
      const doneKey = method === "POST" ? "management.link.added" : "management.link.changed";
      if (await send(tools, { method, body }, doneKey, body.hostname)) {
        form.reset();
        editing(null);
      }
    });
    return form;
  };

  const fill = (row) => {
    editing({ hostname: row.hostname, port: row.port });
    for (const [name, value] of Object.entries(linkedServerFieldsOf(row))) {
      const input = serverForm.elements.namedItem(name);
      if (input.type === "checkbox") {
        input.checked = value;
      } else {
        input.value = value;
      }
    }
    serverForm.elements.namedItem("hostname").focus();
  };

  const connect = async (row, tools) => {
    const response = await sendChange(context, tools, `${path}/connect`, {
      method: "POST",
      body: { hostname: row.hostname, port: row.port },
    });
    if (response) {
      await tools.reload();
      tools.say(t("management.link.connectStarted", { hostname: row.hostname }));
    }
  };

  const disconnect = async (row, tools) => {
    const confirmed = await context.confirm({
      heading: t("management.link.disconnectHeading", { hostname: row.hostname }),
      detail: t("management.link.disconnectDetail"),
      confirm: t("management.link.disconnect"),
    });
    if (!confirmed) {
      return;
    }
    const response = await sendChange(context, tools, `${path}/disconnect`, {
      method: "POST",
      body: { hostname: row.hostname, port: row.port },
    });
    if (!response) {
      return;
    }
    await tools.reload();
    tools.say(t("management.link.disconnected", { hostname: row.hostname }));
  };

  const remove = async (row, tools) => {
    const confirmed = await context.confirm({
      heading: t("management.link.removeHeading", { hostname: row.hostname }),
      detail: t("management.link.removeDetail"),
      confirm: t("management.link.remove"),
    });
    if (confirmed) {
      await send(tools, { method: "DELETE", body: { hostname: row.hostname, port: row.port } },
        "management.link.removed", row.hostname);
    }
  };

  const stop = mountList(context, {
    titleKey: "views.linkServers",
    path,
    // A link's state changes without a request of this page: the operators' notices of
    // the links and the realtime count of connected links announce it.
    live: {
      log: announces({ noticeKinds: ["link*", "server*"], auditActions: ["admin.link.disconnect"] }),
      figures: ["counters.connectedLinks", "linkedNetwork.servers", "linkedNetwork.users"],
    },
    above: (tools) => {
      serverForm = serverEditor(tools);
      // The states follow the server's announcements; this asks at once.
      const refresh = h("button", { type: "button", name: "refresh", text: t("management.link.refresh"),
        onclick: () => tools.reload() });
      return h("div", {}, serverForm, h("div", { class: "actions" }, refresh));
    },
    actions: (row, tools) => [
      h("button", { type: "button", name: "edit-server", text: t("management.link.edit"), onclick: () => fill(row) }),
      h("button", { type: "button", name: "connect", text: t("management.link.connect"),
        onclick: () => connect(row, tools) }),
      h("button", { type: "button", name: "disconnect", text: t("management.link.disconnect"),
        onclick: () => disconnect(row, tools) }),
      h("button", { type: "button", name: "remove-server", class: "danger", text: t("management.link.remove"),
        onclick: () => remove(row, tools) }),
    ],
    columns: [
      { key: "hostname", labelKey: "table.hostname" },
      { key: "port", labelKey: "table.port" },
      { key: "state", labelKey: "table.state", value: (row) => linkStateText(row, t) },
      { key: "lastError", labelKey: "management.link.lastError", value: (row) => linkErrorText(row, t) },
      { key: "userCount", labelKey: "table.users", format: "number" },
      { key: "fileCount", labelKey: "table.files", format: "number" },
      { key: "accountsLeftOut", labelKey: "management.link.accountsLeftOut", value: (row) => accountsLeftOutText(row, t) },
      { key: "enabled", labelKey: "table.enabled", format: "yesNo" },
      { key: "comment", labelKey: "table.comment" },
    ],
  });
  context.root.append(linkSettingsSection(context), redirectSection(context));
  return stop;
}

// A settings form under the list: its status line, and a load that fills it.
function settingsForm(context, className, headingKey, children, submitKey) {
  const { h, t } = context;
  const status = h("p", { role: "status" });
  const form = h("form", { class: `settings-form ${className}` }, h("h2", { text: t(headingKey) }), ...children,
    h("button", { type: "submit", name: `save-${className}`, text: t(submitKey) }), status);
  const say = (text, error = false) => {
    status.className = error ? "error" : "";
    status.textContent = text;
  };
  return { form, say };
}

// The answer's document, or null after saying why there is none; `refused(status)`
// runs for a refusal.
async function answerOf(context, say, path, init, refused = () => {}) {
  const { api, t } = context;
  let response;
  try {
    response = await api.request(path, init);
  } catch {
    say(t("management.errors.unreachable"), true);
    return null;
  }
  if (!response.ok) {
    say(api.failureText(response.status, await api.errorCodeOf(response)), true);
    refused(response.status);
    return null;
  }
  return api.jsonOf(response);
}

function linkSettingsSection(context) {
  const { h, t } = context;
  const { form, say } = settingsForm(context, "link-settings", "management.link.settings", [
    ...linkFlags.map((flag) =>
      h("label", {}, h("input", { type: "checkbox", name: flag }), " ", t(`management.link.setting.${flag}`))),
    h("label", {}, t("management.link.setting.maxDirectLinks"), " ",
      h("input", { type: "number", name: "maxDirectLinks", min: "0", max: "4294967295" })),
  ], "settings.save");
  const show = (document) => {
    for (const flag of linkFlags) {
      form.elements.namedItem(flag).checked = document[flag];
    }
    form.elements.namedItem("maxDirectLinks").value = document.maxDirectLinks === 0 ? "" : String(document.maxDirectLinks);
    form.dataset.loaded = "true";
  };
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const fields = { maxDirectLinks: form.elements.namedItem("maxDirectLinks").value };
    for (const flag of linkFlags) {
      fields[flag] = form.elements.namedItem(flag).checked;
    }
    const document = await answerOf(context, say, "/api/v1/admin/link-settings",
      { method: "PUT", body: linkSettingsRequestOf(fields) });
    if (document !== null) {
      show(document);
      say(t("management.link.settingsSaved"));
    }
  });
  answerOf(context, say, "/api/v1/admin/link-settings").then((document) => document && show(document));
  return form;
}

function redirectSection(context) {
  const { h, t } = context;
  let revision = null;
  const { form, say } = settingsForm(context, "redirect-settings", "management.link.redirect", [
    h("label", {}, h("input", { type: "checkbox", name: "redirectEnabled" }), " ", t("management.link.redirectEnabled")),
    h("label", {}, t("management.link.redirectPorts"), " ",
      h("input", { type: "text", name: "redirectPorts", autocomplete: "off" })),
  ], "settings.save");
  const show = (document) => {
    revision = document.revision;
    form.elements.namedItem("redirectEnabled").checked = document.redirectEnabled;
    form.elements.namedItem("redirectPorts").value = document.redirectPorts.join(", ");
    form.dataset.loaded = "true";
  };
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const ports = portListOf(form.elements.namedItem("redirectPorts").value);
    if (ports === null) {
      say(t("management.link.redirectPortsInvalid"), true);
      return;
    }
    const body = { redirectEnabled: form.elements.namedItem("redirectEnabled").checked, redirectPorts: ports };
    let stale = false;
    const document = await answerOf(context, say, "/api/v1/admin/settings/redirect",
      { method: "PUT", body, ifMatch: revision ?? undefined }, (status) => {
        stale = status === 412;
      });
    if (document !== null) {
      show(document);
      say(t("management.link.redirectSaved"));
      return;
    }
    if (stale) {
      // Changed elsewhere meanwhile: the form shows what is stored now, and the next
      // save carries its revision.
      const current = await answerOf(context, () => {}, "/api/v1/admin/settings/redirect");
      if (current !== null) {
        show(current);
      }
    }
  });
  answerOf(context, say, "/api/v1/admin/settings/redirect").then((document) => document && show(document));
  return form;
}
