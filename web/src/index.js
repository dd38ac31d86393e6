// The administration page: a side bar of views and the view of the current path. Each
// view is a script of its own, loaded when it is first shown; the server serves this
// page for every path under /admin/.
import { onSignedOut, readSession, signOut } from "./session.js";
import * as settingsView from "./settings.js";
import { renderSignIn } from "./sign-in.js";
import { renderEmptyView } from "./view.js";

const views = [
  { path: "/admin/operations", title: "Operations", load: () => import("@asset/live-log-view.js") },
  { path: "/admin/users/online", title: "Online users", load: () => import("@asset/online-users.js") },
  { path: "/admin/users/registered", title: "Registered users", load: () => import("@asset/registered-users.js") },
  { path: "/admin/linked-servers", title: "Linked servers", load: () => import("@asset/link-servers.js") },
  { path: "/admin/channels", title: "Channels", load: () => import("@asset/channels.js") },
  { path: "/admin/bans", title: "Ban list", load: () => import("@asset/ban-list.js") },
  { path: "/admin/guild", title: "Guild", load: () => import("@asset/guild.js") },
  { path: "/admin/settings", title: "Settings", load: async () => settingsView },
  { path: "/admin/chat", title: "Chat", load: null },
];

function currentView() {
  const path = window.location.pathname.replace(/\/+$/, "");
  return views.find((view) => view.path === path) ?? views[0];
}

async function showView(main, nav) {
  const view = currentView();
  for (const link of nav.querySelectorAll("a")) {
    if (link.getAttribute("href") === view.path) {
      link.setAttribute("aria-current", "page");
    } else {
      link.removeAttribute("aria-current");
    }
  }
  if (view.load === null) {
    renderEmptyView(main, view.title, "Nothing to show here yet.");
    return;
  }
  try {
    const module = await view.load();
    module.render(main);
  } catch (error) {
    main.replaceChildren();
    const failed = document.createElement("p");
    failed.className = "error";
    failed.textContent = `The view could not be loaded: ${error}`;
    main.append(failed);
  }
}

async function showIdentity(line) {
  try {
    const response = await fetch("/api/v1/status", {
      headers: { accept: "application/json" },
      credentials: "same-origin",
    });
    if (!response.ok) {
      throw new Error(`status ${response.status}`);
    }
    const status = await response.json();
    line.textContent = `${status.serverHostname} · version ${status.serverVersion}`;
  } catch (error) {
    line.textContent = "Server status unavailable";
    line.classList.add("error");
  }
}

function showShell(app, session) {
  const shell = document.createElement("div");
  shell.className = "shell";
  const nav = document.createElement("nav");
  const brand = document.createElement("p");
  brand.className = "brand";
  brand.textContent = "Kestrum";
  const identity = document.createElement("p");
  identity.className = "identity";
  nav.append(brand, identity);
  for (const view of views) {
    const link = document.createElement("a");
    link.href = view.path;
    link.textContent = view.title;
    link.addEventListener("click", (event) => {
      event.preventDefault();
      window.history.pushState(null, "", view.path);
      showView(main, nav);
    });
    nav.append(link);
  }
  if (!session.bypass) {
    const who = document.createElement("p");
    who.className = "identity";
    who.textContent = `Signed in as ${session.username}`;
    const out = document.createElement("button");
    out.type = "button";
    out.textContent = "Sign out";
    out.addEventListener("click", async () => {
      await signOut();
      start();
    });
    nav.append(who, out);
  }
  const main = document.createElement("main");
  shell.append(nav, main);
  app.replaceChildren(shell);
  window.onpopstate = () => showView(main, nav);
  showIdentity(identity);
  showView(main, nav);
}

// The page asks who it serves first: without an admitted administrator it shows the
// sign-in, and again whenever a request finds the session gone.
async function start() {
  const app = document.getElementById("app");
  let session;
  try {
    session = await readSession();
  } catch (error) {
    app.replaceChildren();
    const failed = document.createElement("p");
    failed.className = "error";
    failed.textContent = `The administration cannot be reached from here (${error.message}).`;
    app.append(failed);
    return;
  }
  if (!session.authenticated) {
    renderSignIn(app, (signedIn) => showShell(app, signedIn));
    return;
  }
  showShell(app, session);
}

onSignedOut(() => start());
start();
