// The operations view: the live figures of the realtime metrics stream, the day's
// minute history, the stored statistics of a chosen range, and the operation log as it
// happens, with its earlier entries a page at a time. Bundled apart from the shell;
// everything it needs comes in the mount context. Its live data comes on the page's
// events socket; the view stops listening when it is left.
import { bytes, count, eventText, percent, seriesValue, utcTime } from "../src/readable.js";

const ranges = ["24h", "7d", "30d", "90d"];
const earlierPage = 200;

// A process reading is {status, value, reason}; only its value is shown.
const readingValue = (reading) => reading?.value ?? null;

function figureRows(h, texts, snapshot) {
  const { t, locale } = texts;
  const counters = snapshot.counters ?? {};
  const process = snapshot.process ?? {};
  const rows = [
    ["dashboard.sampledAt", utcTime(locale, snapshot.sampledAtUtc)],
    ["dashboard.onlineUsers", count(locale, counters.onlineUsers ?? 0)],
    ["dashboard.files", count(locale, counters.committedFiles ?? 0)],
    ["dashboard.links", count(locale, counters.connectedLinks ?? 0)],
    ["dashboard.cpu", percent(locale, readingValue(process.cpuPercent))],
    ["dashboard.memory", bytes(locale, readingValue(process.residentMemoryBytes))],
    ["dashboard.received", bytes(locale, counters.receivedBytesSinceStart ?? 0)],
    ["dashboard.transmitted", bytes(locale, counters.transmittedBytesSinceStart ?? 0)],
  ];
  return rows.flatMap(([key, value]) => [
    h("dt", { text: t(key) }),
    h("dd", { "data-figure": key.slice("dashboard.".length), text: value }),
  ]);
}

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
    h("time", { datetime: event.timestampUtc ?? null, text: utcTime(texts.locale, event.timestampUtc) }),
    h("span", { class: "category", text: texts.has(categoryKey) ? texts.t(categoryKey) : (event.category ?? "") }),
    h("span", { class: "message", text: message }),
    details.length === 0
      ? null
      : h("span", { class: "details", text: details.map(([label, value]) => `${label}: ${value}`).join(" · ") }),
  );
}

export function mount(context) {
  const { h, t, texts, root, api } = context;
  const { locale } = texts;
  // How many entries the live log keeps; each earlier page shown adds its own.
  let logLimit = context.listPolicy?.operationLogDisplayLimit ?? 1000;
  const figures = h("dl", { class: "facts figures" });
  const figuresNote = h("p", { class: "note", text: t("dashboard.waiting") });
  const history = h("ul", { class: "history" });
  const statistics = h("div", { class: "statistics" });
  const rangeButtons = ranges.map((range) =>
    h("button", { type: "button", name: "range", "data-range": range, text: t(`dashboard.range.${range}`) }),
  );
  const log = h("ol", { class: "live-log" });
  const logNote = h("p", { class: "note", text: t("dashboard.waiting") });
  const earlier = h("button", { type: "button", name: "earlier", hidden: true, text: t("dashboard.earlier") });
  const earlierNote = h("p", { class: "note", role: "status" });
  root.replaceChildren(
    h("h1", { text: t("views.operations") }),
    h("h2", { text: t("dashboard.live") }),
    figuresNote,
    figures,
    h("h2", { text: t("dashboard.history") }),
    history,
    h("h2", { text: t("dashboard.statistics") }),
    h("div", { class: "actions" }, ...rangeButtons),
    statistics,
    h("h2", { text: t("dashboard.log") }),
    logNote,
    log,
    h("div", { class: "actions" }, earlier),
    earlierNote,
  );

  const unavailable = (note, message) => {
    note.textContent = api.failureText(503, message.data?.error ?? null);
  };
  const stopMetrics = context.events.listen("metrics", (message) => {
    if (message.type === "unavailable") {
      unavailable(figuresNote, message);
      return;
    }
    const document = message.data;
    figuresNote.textContent = t("dashboard.sequence", { sequence: count(locale, document.sequence) });
    figures.replaceChildren(...figureRows(h, texts, document.snapshot ?? {}));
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

  const loadHistory = async () => {
    try {
      const response = await api.request("/api/v1/dashboard/history");
      if (!response.ok) {
        history.replaceChildren(h("li", { class: "error", text: api.failureText(response.status, await api.errorCodeOf(response)) }));
        return;
      }
      const document = await response.json();
      history.replaceChildren(
        ...document.series.map((series) => {
          const nameKey = `series.${series.id}`;
          const name = texts.has(nameKey) ? t(nameKey) : series.id;
          const last = series.points.findLast((point) => point.value !== null);
          const text =
            last === undefined
              ? t("dashboard.seriesEmpty", { name })
              : t("dashboard.seriesLine", {
                  name,
                  last: seriesValue(locale, series.id, last.value),
                  points: count(locale, series.points.length),
                });
          return h("li", { "data-series": series.id, text });
        }),
      );
    } catch {
      history.replaceChildren(h("li", { class: "error", text: t("management.errors.unreachable") }));
    }
  };

  const loadStatistics = async (range) => {
    for (const button of rangeButtons) {
      button.setAttribute("aria-pressed", String(button.dataset.range === range));
    }
    try {
      const response = await api.request(`/api/v1/statistics?range=${range}`);
      if (!response.ok) {
        statistics.replaceChildren(
          h("p", { class: "error", text: api.failureText(response.status, await api.errorCodeOf(response)) }),
        );
        return;
      }
      const document = await response.json();
      const rows = document.points.map((point) =>
        h(
          "tr",
          {},
          h("td", { text: utcTime(locale, point.bucketStartUtc) }),
          h("td", { text: percent(locale, point.cpuAverage) }),
          h("td", { text: percent(locale, point.cpuMaximum) }),
          h("td", { text: bytes(locale, point.memoryAverage) }),
          h("td", { text: bytes(locale, point.memoryMaximum) }),
          h("td", { text: count(locale, point.sampleCount) }),
        ),
      );
      const label = t(`dashboard.range.${document.range}`);
      statistics.replaceChildren(
        h("p", { "data-range-shown": document.range, text: t("dashboard.buckets", { range: label, count: count(locale, rows.length) }) }),
        h(
          "table",
          { class: "rules" },
          h(
            "tr",
            {},
            ...["dashboard.bucketStart", "dashboard.cpu", "dashboard.cpuMaximum", "dashboard.memory",
              "dashboard.memoryMaximum", "dashboard.samples"].map((key) => h("th", { text: t(key) })),
          ),
          ...rows,
        ),
      );
    } catch {
      statistics.replaceChildren(h("p", { class: "error", text: t("management.errors.unreachable") }));
    }
  };
  for (const button of rangeButtons) {
    button.addEventListener("click", () => loadStatistics(button.dataset.range));
  }

  loadHistory();
  loadStatistics(ranges[0]);
  return () => {
    stopMetrics();
    stopLog();
  };
}
