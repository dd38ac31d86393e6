// What makes a list view read its page again by itself: the operation log events of
// the events socket that announce a change of what it lists (a login, an operator's
// notice of a ban or a link, a guild link's event), and the realtime figures it shows
// (online users, connected links), compared from one metrics document to the next.
// Pure: no DOM, no requests.

// A test of operation log events: `messageKeys` (exact keys), `categories`, `noticeKinds`
// (admin.action notices by their display kind; a kind ending in "*" is a prefix) and
// `auditActions` (audit.recorded by action).
export function announces({ messageKeys = [], categories = [], noticeKinds = [], auditActions = [] }) {
  const kindMatches = (kind) =>
    typeof kind === "string" &&
    noticeKinds.some((wanted) => (wanted.endsWith("*") ? kind.startsWith(wanted.slice(0, -1)) : kind === wanted));
  return (event) => {
    if (event === null || typeof event !== "object") {
      return false;
    }
    if (messageKeys.includes(event.messageKey) || categories.includes(event.category)) {
      return true;
    }
    if (event.messageKey === "admin.action") {
      return kindMatches(event.fields?.display?.kind);
    }
    if (event.messageKey === "audit.recorded") {
      return auditActions.includes(event.fields?.action);
    }
    return false;
  };
}

// The text that changes when any of the named figures of a metrics document changes:
// `paths` are dotted paths under the document's snapshot ("counters.onlineUsers").
export function figuresKey(document, paths) {
  const snapshot = document?.snapshot ?? {};
  return JSON.stringify(paths.map((path) => path.split(".").reduce((value, name) => value?.[name], snapshot) ?? null));
}

// Calls `reload` at most once per `delayMs` while announcements keep coming: the first
// one starts the wait, the ones during it are folded into the one reload at its end.
const browserTimers = { set: (run, ms) => setTimeout(run, ms), clear: (handle) => clearTimeout(handle) };

export function coalesced(reload, delayMs, timers = browserTimers) {
  let pending = null;
  return {
    poke() {
      if (pending === null) {
        pending = timers.set(() => {
          pending = null;
          reload();
        }, delayMs);
      }
    },
    stop() {
      if (pending !== null) {
        timers.clear(pending);
        pending = null;
      }
    },
  };
}
