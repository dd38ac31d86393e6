// The administration page. It asks who it serves first: without an admitted
// administrator it shows the sign-in (and again whenever a request finds the session
// gone), else the bootstrap document decides the language and the views. The server
// serves this page for every path under /admin/.
import en from "../locales/en.json";
import enChat from "../locales/en.chat.json";
import enLive from "../locales/en.live.json";
import enNotices from "../locales/en.notices.json";
import enOperations from "../locales/en.operations.json";
import ja from "../locales/ja.json";
import jaChat from "../locales/ja.chat.json";
import jaLive from "../locales/ja.live.json";
import jaNotices from "../locales/ja.notices.json";
import jaOperations from "../locales/ja.operations.json";
import { failureText, onSessionEnded, readSession, request } from "./api.js";
import { h } from "./dom.js";
import { leaveShell, mountShell } from "./shell.js";
import { renderSignIn } from "./sign-in.js";
import { createTexts } from "./texts.js";

// A language's texts come in parts (the chat's, the live figures', the operator
// notices' and the operation log's apart), merged here.
const builtin = {
  en: { ...en, ...enChat, ...enLive, ...enNotices, ...enOperations },
  ja: { ...ja, ...jaChat, ...jaLive, ...jaNotices, ...jaOperations },
};
// The bootstrap, and with it the stored page language, is read only once an
// administrator is admitted; until then the page speaks the language this browser last
// learnt, kept across reloads (the default locale in a browser that has learnt none). A
// language file's language is kept as English, the base of its texts.
const learntLocaleKey = "kestrum.locale";

function learntLocale() {
  try {
    const code = window.localStorage.getItem(learntLocaleKey);
    return code !== null && Object.hasOwn(builtin, code) ? code : "ja";
  } catch {
    return "ja"; // storage is off in this browser
  }
}

let texts = createTexts(learntLocale(), builtin);

// The language pressed on the sign-in form. The form cannot store it (storing needs an
// administrator), so the first start after the sign-in does, as the page's language for
// everybody, as the side bar's buttons would; then it is forgotten.
let chosenAtSignIn = null;

async function storeChosenLocale() {
  const code = chosenAtSignIn;
  chosenAtSignIn = null;
  if (code === null) {
    return;
  }
  try {
    const read = await request("/api/v1/settings/ui-locale");
    if (!read.ok) {
      return;
    }
    const current = await read.json();
    if (current.locale !== code) {
      await request("/api/v1/settings/ui-locale", {
        method: "PUT",
        body: { locale: code },
        ifMatch: current.revision,
      });
    }
  } catch {
    // Unreachable or refused: the page speaks the stored language, which the side bar changes.
  }
}

function useTexts(next) {
  texts = next;
  document.documentElement.lang = next.locale;
  try {
    window.localStorage.setItem(learntLocaleKey, Object.hasOwn(builtin, next.locale) ? next.locale : "en");
  } catch {
    // Storage is off: the next reload speaks the default locale.
  }
}

async function start() {
  const app = document.getElementById("app");
  leaveShell();
  document.documentElement.lang = texts.locale;
  let session;
  try {
    session = await readSession();
  } catch (error) {
    // The session query refuses (401) a peer outside the configured exposure.
    let text = texts.t("management.errors.unreachable");
    if (error.status === 401 || error.status === 403) {
      text = texts.t("management.errors.forbidden");
    } else if (error.status !== undefined) {
      text = failureText(texts, error.status, null);
    }
    app.replaceChildren(h("p", { class: "error", text }));
    return;
  }
  if (!session.authenticated) {
    document.title = texts.t("management.pageTitle", { view: texts.t("auth.title") });
    const languages = Object.keys(builtin)
      .filter((code) => code !== texts.locale)
      .map((code) => ({ code, name: createTexts(code, builtin).t("locale.nativeName") }));
    renderSignIn(app, texts, () => start(), {
      languages,
      switchTo: (code) => {
        chosenAtSignIn = code;
        useTexts(createTexts(code, builtin));
        start();
      },
    });
    return;
  }
  await storeChosenLocale();
  let bootstrap = null;
  try {
    const response = await request("/api/v1/status");
    if (response.status === 401) {
      return; // the session ended meanwhile: start() runs again
    }
    if (response.ok) {
      bootstrap = await response.json();
      useTexts(createTexts(bootstrap.locale, builtin, bootstrap.localeEntries ?? {}));
    }
  } catch {
    // Shown in the side bar as an unavailable status.
  }
  mountShell(app, { session, bootstrap, texts, restart: start });
}

onSessionEnded(() => start());
start();
