// The page once an administrator is admitted: a side bar of views and the view of the
// current path. Each view of the bootstrap's routes is a script of its own, loaded when
// it is first shown; it gets the shell's helpers through the context of its mount
// function, since it is bundled apart and shares no module with the shell.
import { errorCodeOf, failureText, jsonOf, readSession, request, signOut } from "./api.js";
import { confirmDialog } from "./dialog.js";
import { h } from "./dom.js";
import { eventsSocketUrl, openEventsSocket } from "./events-socket.js";
import { sessionQueryDue } from "./keep-alive.js";
import { listenerStatusPath, notServing } from "./listener-status.js";
import * as chatView from "./chat/chat-view.js";
import { navigationEntries, resolvePath } from "./routes.js";
import * as settingsFrame from "./settings/frame.js";

// The view script of each route id; operations is the live log.
const viewScripts = {
  operations: () => import("@asset/live-log-view.js"),
  online_users: () => import("@asset/online-users.js"),
  registered_users: () => import("@asset/registered-users.js"),
  channels: () => import("@asset/channels.js"),
  ban_list: () => import("@asset/ban-list.js"),
  link_servers: () => import("@asset/link-servers.js"),
  guild: () => import("@asset/guild.js"),
};

function moduleOf(entry) {
  if (entry.id === "settings") {
    return Promise.resolve(settingsFrame);
  }
  if (entry.id === "chat") {
    return Promise.resolve(chatView);
  }
  const load = viewScripts[entry.id];
  return load === undefined ? Promise.resolve(null) : load();
}

const keepAliveCheckMs = 30_000;
let keepAliveTimer = null;
let lastActivity = 0;
for (const event of ["pointerdown", "keydown"]) {
  document.addEventListener(
    event,
    () => {
      lastActivity = Date.now();
    },
    { passive: true },
  );
}

// Asks for the session while the page is used, so an administrator at work is not
// signed out; `ended` runs when the answer says the session is gone.
function keepSessionAlive(session, ended) {
  stopKeepingAlive();
  if (session.bypass || session.sessionTtlSeconds === null) {
    return;
  }
  let lastQuery = Date.now();
  keepAliveTimer = setInterval(async () => {
    const now = Date.now();
    if (!sessionQueryDue({ now, lastQuery, lastActivity, ttlSeconds: session.sessionTtlSeconds })) {
      return;
    }
    lastQuery = now;
    try {
      if (!(await readSession()).authenticated) {
        ended();
      }
    } catch {
      // Unreachable for now: the next request tells the administrator.
    }
  }, keepAliveCheckMs);
}

// The page's events socket, open while the shell is shown.
let events = null;

// Stops what the shell keeps going (the session queries, the events socket), for a
// page that starts over or whose server stops.
function stopKeepingAlive() {
  clearInterval(keepAliveTimer);
  keepAliveTimer = null;
  clearInterval(listenerRecheck);
  listenerRecheck = null;
  events?.close();
  events = null;
}

// Ends the shown shell's view (its pending reloads and listeners) and the history
// handler that would show another; null while no shell is shown.
let endView = null;

// Leaves the shell for good: at a sign-out, and whenever the page starts over (a session
// that ended, a changed language). Nothing the shell started may ask the server again
// afterwards: without a session each such request would only meet a 401.
export function leaveShell() {
  stopKeepingAlive();
  endView?.();
  endView = null;
}

// A server whose OpenNap port another program holds starts all the same; every page
// then says so above its view, with the way to the connection settings. The events
// socket does not announce the listener, so the warning is checked again after the
// connection settings are saved and, while it is shown, every few seconds (a listener
// that retries binds by itself once the other program lets the port go).
const listenerRecheckMs = 10_000;
let listenerRecheck = null;

function listenerWarning(column, main, texts, navigate) {
  const { t } = texts;
  let alert = null;
  const link = "/admin/settings/listener";
  const show = (failed, planeState) => {
    const next = h(
      "p",
      { class: "alert", role: "alert", "data-plane-state": planeState },
      t("management.listenerAlert", {
        endpoints: failed.map((e) => (e.errorId ? `${e.name} (${e.errorId})` : e.name)).join(", "),
      }),
      " ",
      h("a", {
        href: link,
        text: t("management.listenerAlertLink"),
        onclick: (event) => {
          event.preventDefault();
          navigate(link);
        },
      }),
    );
    if (alert === null) {
      column.insertBefore(next, main);
    } else if (alert.textContent !== next.textContent) {
      alert.replaceWith(next); // a warning that says the same is not announced again
    } else {
      return;
    }
    alert = next;
  };
  const check = async () => {
    let document;
    try {
      const response = await request(listenerStatusPath);
      if (!response.ok) {
        return;
      }
      document = await response.json();
    } catch {
      return; // the view tells the administrator that the server cannot be reached
    }
    const failed = notServing(document);
    clearInterval(listenerRecheck);
    listenerRecheck = null;
    if (failed.length === 0) {
      alert?.remove();
      alert = null;
      return;
    }
    show(failed, document.dataPlaneState);
    listenerRecheck = setInterval(check, listenerRecheckMs);
  };
  return check;
}

// The languages the page is offered in besides its own, as buttons on the first screen:
// each is labelled in its own language ("English" on a Japanese page), so a reader of
// neither finds it. Choosing one stores it as the page's language for everybody and
// shows the page again in it.
function languageChoice(texts, locales, localeNames, restart) {
  const { t } = texts;
  const note = h("p", { class: "error", "aria-live": "polite" });
  const choose = async (code) => {
    note.textContent = "";
    try {
      const read = await request("/api/v1/settings/ui-locale");
      if (!read.ok) {
        note.textContent = failureText(texts, read.status, await errorCodeOf(read));
        return;
      }
      const current = await read.json();
      const written = await request("/api/v1/settings/ui-locale", {
        method: "PUT",
        body: { locale: code },
        ifMatch: current.revision,
      });
      if (!written.ok) {
        note.textContent = failureText(texts, written.status, await errorCodeOf(written));
        return;
      }
      restart();
    } catch {
      note.textContent = t("management.errors.unreachable");
    }
  };
  const others = locales.filter((code) => code !== texts.locale);
  if (others.length === 0) {
    return null;
  }
  return h(
    "div",
    { class: "languages", role: "group", "aria-label": t("settings.uiLocale.locale") },
    ...others.map((code) => h("button", {
      type: "button",
      name: "language",
      value: code,
      lang: code,
      text: localeNames[code] ?? code,
      onclick: () => choose(code),
    })),
    note,
  );
}

// The side bar names the server as its clients and linked servers know it now (the name
// it runs with, which a saved one replaces only at the next start), not the machine it
// runs on, and below it a host name saved for the next start while there is one: the
// version alone shows while the names are read, and the machine's name only when they
// cannot be read.
async function showServerName(identity, pending, texts, bootstrap) {
  let host = bootstrap.serverHostname;
  let saved = null;
  try {
    const response = await request("/api/v1/status");
    const status = response.ok ? await response.json() : null;
    if (typeof status?.serverName === "string" && status.serverName !== "") {
      host = status.serverName;
      if (typeof status.savedServerName === "string" && status.savedServerName !== status.serverName) {
        saved = status.savedServerName;
      }
    }
  } catch {
    // Unreachable: the view says so.
  }
  identity.textContent = texts.t("footer.identity", { host, ...buildOf(texts, bootstrap) });
  pending.textContent = saved === null ? "" : texts.t("footer.pendingName", { host: saved });
  pending.hidden = saved === null;
}

// The version and the commit the server was built from, as the footer texts take them.
function buildOf(texts, bootstrap) {
  const commit = bootstrap.serverCommit;
  return {
    version: bootstrap.serverVersion,
    commit: typeof commit === "string" && commit !== "unknown" ? commit : texts.t("footer.commitUnknown"),
  };
}

// Shows the shell for `session` in `app`. `restart` starts the page over (session
// query first), for a session that has ended or changed.
export function mountShell(app, { session, bootstrap, texts, restart }) {
  const { t } = texts;
  const entries = navigationEntries(bootstrap?.routes ?? []);
  const main = h("main");
  const links = entries.map((entry) =>
    h("a", {
      href: entry.path,
      "data-view": entry.id,
      text: t(entry.labelKey),
      onclick: (event) => {
        event.preventDefault();
        navigate(entry.path);
      },
    }),
  );
  const identity = h("p", {
    class: bootstrap ? "identity" : "identity error",
    text: bootstrap ? t("footer.version", buildOf(texts, bootstrap)) : t("bootstrap.unavailable"),
  });
  const pendingName = h("p", { class: "pending-name", hidden: true });
  const serverNameChanged = () => (bootstrap ? showServerName(identity, pendingName, texts, bootstrap) : null);
  serverNameChanged();
  const nav = h(
    "nav",
    {},
    h("p", { class: "brand", text: t("management.brand") }),
    identity,
    pendingName,
    languageChoice(texts, bootstrap?.locales ?? [], bootstrap?.localeNames ?? {}, restart),
    ...links,
  );
  if (!session.bypass) {
    nav.append(
      h("p", { class: "identity", text: t("management.signedInAs", { username: session.username }) }),
      h("button", {
        type: "button",
        class: "sign-out",
        text: t("logout.label"),
        onclick: async () => {
          leaveShell();
          try {
            await signOut();
          } catch {
            // Unreachable: the page starts over and says so.
          }
          restart();
        },
      }),
    );
  }
  const column = h("div", { class: "content" });
  if (!session.passwordRequired) {
    column.append(
      h(
        "p",
        { class: "notice", role: "note" },
        t("management.noPasswordNotice"),
        " ",
        h("a", {
          href: "/admin/settings/admin-access",
          text: t("management.noPasswordLink"),
          onclick: (event) => {
            event.preventDefault();
            navigate("/admin/settings/admin-access");
          },
        }),
      ),
    );
  }
  column.append(main);
  app.replaceChildren(h("div", { class: "shell" }, nav, column));
  const checkListener = listenerWarning(column, main, texts, navigate);
  checkListener();

  let generation = 0;
  let unmount = null;

  const showEmpty = (root) => (labelKey, messageKey = "empty.noData") => {
    root.replaceChildren(h("h1", { text: t(labelKey) }), h("p", { class: "empty", text: t(messageKey) }));
  };

  async function show() {
    const resolved = resolvePath(window.location.pathname, entries);
    if (resolved.kind === "redirect") {
      window.history.replaceState(null, "", resolved.path);
      return show();
    }
    const current = ++generation;
    if (unmount !== null) {
      unmount();
      unmount = null;
    }
    const root = h("section", { class: "view" });
    main.replaceChildren(root);
    for (const link of links) {
      if (resolved.kind === "view" && link.dataset.view === resolved.entry.id) {
        link.setAttribute("aria-current", "page");
      } else {
        link.removeAttribute("aria-current");
      }
    }
    if (resolved.kind === "missing") {
      document.title = t("management.pageTitle", { view: t("empty.notFound") });
      showEmpty(root)("management.notFoundTitle", "empty.notFound");
      return;
    }
    const { entry, rest } = resolved;
    document.title = t("management.pageTitle", { view: t(entry.labelKey) });
    const context = {
      root,
      h,
      texts,
      t,
      route: { id: entry.id, path: entry.path, labelKey: entry.labelKey, rest },
      listPolicy: bootstrap?.listPolicy ?? null,
      // The page's languages: codes in the server's order and their own names.
      locales: bootstrap?.locales ?? [texts.locale],
      localeNames: bootstrap?.localeNames ?? {},
      api: {
        request,
        jsonOf,
        errorCodeOf,
        failureText: (status, code) => failureText(texts, status, code),
      },
      showEmpty: showEmpty(root),
      // Names the window after a part of the view (a settings section, say).
      setTitle: (view) => {
        if (current === generation) {
          document.title = t("management.pageTitle", { view });
        }
      },
      // A confirmation dialog: {heading, detail, confirm} -> true when confirmed.
      confirm: (options) => confirmDialog(texts, options),
      navigate,
      // Asks for the session again; shows the sign-in when it is gone (a credential
      // was just set or replaced, say).
      refreshSession: async () => {
        const now = await readSession();
        if (!now.authenticated || now.bypass !== session.bypass) {
          restart();
        }
      },
      // The page's live data: listen(topic, handler) -> stop (events-socket.js).
      events: { listen: (topic, handler) => events?.listen(topic, handler) ?? (() => {}) },
      serverStopping: stopKeepingAlive,
      // The connection settings were saved: the warning above the view is checked again.
      listenerChanged: checkListener,
      // The server name settings were saved: the side bar reads the names again.
      serverNameChanged,
      // Starts the page over (its language may have changed).
      restart,
    };
    try {
      const module = await moduleOf(entry);
      if (current !== generation) {
        return;
      }
      if (module === null) {
        context.showEmpty(entry.labelKey);
        return;
      }
      const cleanup = await module.mount(context);
      if (current === generation && typeof cleanup === "function") {
        unmount = cleanup;
      } else if (typeof cleanup === "function") {
        cleanup();
      }
    } catch {
      if (current === generation) {
        root.replaceChildren(h("p", { class: "error", text: t("management.viewFailed") }));
      }
    }
  }

  function navigate(path) {
    if (path !== window.location.pathname) {
      window.history.pushState(null, "", path);
    }
    show();
  }

  window.onpopstate = () => show();
  endView = () => {
    generation += 1; // a view still loading is not mounted
    unmount?.();
    unmount = null;
    window.onpopstate = null;
  };
  keepSessionAlive(session, restart);
  events = openEventsSocket({ url: eventsSocketUrl(window.location), ended: restart });
  show();
}
