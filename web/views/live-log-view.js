// The dashboard: the live figures of the realtime metrics stream, the last day's
// minute history as line charts, the stored CPU and memory statistics of a chosen range
// rolled up to that range's period, and the operation log as it happens, with its
// earlier entries a page at a time. The log's history is this run's (the server pages
// through its own run only): the section says so, and names the files where earlier
// runs are. Bundled apart from the shell; everything it needs
// comes in the mount context. Its live data comes on the page's events socket; the view
// stops listening when it is left.
import { liveFigures } from "../src/live/figures.js";
import { historyTable } from "../src/live/history.js";
import { ranges, statisticsSection } from "../src/live/statistics-table.js";
import { dateTime, eventText } from "../src/readable.js";

const earlierPage = 200;

// One event: when, what kind, the sentence and its further details.
function logLine(h, texts, event) {
  const { message, details } = eventText(texts, event);
  const categoryKey = `log.category.${event.category}`;
  return h(
    "li",
    {
      "data-id": event.id ?? "",
      "data-category": event.category ?? "",
      "data-message-key": event.messageKey ?? "",
      "data-level": event.level ?? "",
    },
    h("time", { datetime: event.timestampUtc ?? null, text: dateTime(texts.locale, event.timestampUtc) }),
    h("span", { class: "category", text: texts.has(categoryKey) ? texts.t(categoryKey) : (event.category ?? "") }),
    h("span", { class: "message", text: message }),
    details.length === 0
      ? null
      : h("span", { class: "details" }, ...details.flatMap(([label, value], index) => [
          index === 0 ? null : " · ",
          h("span", { class: "detail" }, h("span", { class: "label", text: `${label}: ` }), value),
        ])),
  );
}

export function mount(context) {
  const { h, t, texts, root, api } = context;
  // How many entries the live log keeps; each earlier page shown adds its own.
  let logLimit = context.listPolicy?.operationLogDisplayLimit ?? 1000;
  const figures = liveFigures(h, texts);
  const figuresNote = h("p", { class: "note", text: t("dashboard.waiting") });
  const history = historyTable(context);
  const statistics = statisticsSection(context);
  const log = h("ol", { class: "live-log" });
  const logNote = h("p", { class: "note", text: t("dashboard.waiting") });
  const earlier = h("button", { type: "button", name: "earlier", hidden: true, text: t("dashboard.earlier") });
  const earlierNote = h("p", { class: "note", role: "status" });
  root.replaceChildren(
    h("h1", { text: t("views.operations") }),
    h("h2", { text: t("dashboard.live") }),
    figuresNote,
    figures.node,
    h("h2", { text: t("dashboard.history") }),
    history.node,
    h("h2", { text: t("dashboard.statistics") }),
    statistics.node,
    h("h2", { text: t("dashboard.log") }),
    h("p", { class: "note log-scope", text: t("dashboard.logScope") }),
    logNote,
    log,
    h("div", { class: "actions" }, earlier),
    earlierNote,
  );

  const unavailable = (note, message) => {
    note.textContent = api.failureText(503, message.data?.error ?? null);
  };
  let shownMinute = null;
  let shownActivity = null;
  const stopMetrics = context.events.listen("metrics", (message) => {
    if (message.type === "unavailable") {
      unavailable(figuresNote, message);
      return;
    }
    const document = message.data;
    // The figures carry their own time ("Measured at"): the note only waited for them.
    figuresNote.textContent = "";
    figures.show(document);
    // The history and the day's statistics gain a point each minute, and the activity
    // history one whenever its minute rolls over (the document carries its newest
    // points): read them again when a document says so.
    const minute = (document.snapshot?.sampledAtUtc ?? "").slice(0, 16);
    const activity = JSON.stringify(document.snapshot?.activity ?? null);
    if (minute !== "" && shownMinute !== null && minute !== shownMinute) {
      history.load();
      statistics.reload();
    } else if (shownActivity !== null && activity !== shownActivity) {
      history.load();
    }
    shownMinute = minute === "" ? shownMinute : minute;
    shownActivity = activity;
  });

  const showLog = (events) => {
    for (const event of events) {
      log.prepend(logLine(h, texts, event));
    }
    while (log.children.length > logLimit) {
      log.lastElementChild.remove();
    }
  };
  const stopLog = context.events.listen("log", (message) => {
    if (message.type === "unavailable") {
      unavailable(logNote, message);
    } else if (message.type === "log_snapshot") {
      // A fresh snapshot (the socket was opened again) replaces what was shown.
      log.replaceChildren();
      showLog(message.data);
      logNote.textContent = log.children.length === 0 ? t("dashboard.logEmpty") : "";
      log.dataset.snapshot = "shown";
      earlier.hidden = log.children.length === 0;
      earlierNote.textContent = "";
    } else if (message.type === "log") {
      showLog([message.data]);
      logNote.textContent = "";
      earlier.hidden = false;
    }
  });

  // The page before the oldest entry shown, appended below it (the server answers it
  // oldest first).
  earlier.addEventListener("click", async () => {
    const oldest = log.lastElementChild?.dataset.id;
    if (!oldest) {
      return;
    }
    earlier.disabled = true;
    earlierNote.textContent = "";
    try {
      const query = new URLSearchParams({ before: oldest, limit: String(earlierPage) });
      const response = await api.request(`/api/v1/logs/history?${query}`);
      if (!response.ok) {
        earlierNote.className = "error";
        earlierNote.textContent = api.failureText(response.status, await api.errorCodeOf(response));
        return;
      }
      const page = await response.json();
      logLimit += page.events.length;
      for (const event of [...page.events].reverse()) {
        log.append(logLine(h, texts, event));
      }
      earlier.hidden = !page.hasEarlier;
      earlierNote.className = "note";
      earlierNote.textContent = page.hasEarlier ? "" : t("dashboard.noEarlier");
    } catch {
      earlierNote.className = "error";
      earlierNote.textContent = t("management.errors.unreachable");
    } finally {
      earlier.disabled = false;
    }
  });

  history.load();
  statistics.load(ranges[0]);
  return () => {
    stopMetrics();
    stopLog();
  };
}
