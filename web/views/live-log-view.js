// The operations view: the live figures of the realtime metrics stream, the day's
// minute history, the stored statistics of a chosen range, and the operation log as it
// happens. Bundled apart from the shell; everything it needs comes in the mount
// context. The two event streams close when the view is left.
const logLimit = 200;
const ranges = ["24h", "7d", "30d", "90d"];

// A process reading is {status, value, reason}; only its value is shown.
const readingValue = (reading) => reading?.value ?? "—";

function figureRows(h, t, snapshot) {
  const counters = snapshot.counters ?? {};
  const process = snapshot.process ?? {};
  const rows = [
    ["dashboard.sampledAt", snapshot.sampledAtUtc ?? "—"],
    ["dashboard.onlineUsers", counters.onlineUsers ?? 0],
    ["dashboard.files", counters.committedFiles ?? 0],
    ["dashboard.links", counters.connectedLinks ?? 0],
    ["dashboard.cpu", readingValue(process.cpuPercent)],
    ["dashboard.memory", readingValue(process.residentMemoryBytes)],
    ["dashboard.received", counters.receivedBytesSinceStart ?? 0],
    ["dashboard.transmitted", counters.transmittedBytesSinceStart ?? 0],
  ];
  return rows.flatMap(([key, value]) => [
    h("dt", { text: t(key) }),
    h("dd", { "data-figure": key.slice("dashboard.".length), text: String(value) }),
  ]);
}

function logLine(h, event) {
  return h(
    "li",
    { "data-category": event.category ?? "", "data-message-key": event.messageKey ?? "" },
    h("time", { text: event.timestampUtc ?? "" }),
    " ",
    h("span", { class: "category", text: event.category ?? "" }),
    " ",
    h("span", { class: "message-key", text: event.messageKey ?? "" }),
    " ",
    h("span", { class: "actor", text: event.actor ?? "" }),
  );
}

export function mount(context) {
  const { h, t, root, api } = context;
  const figures = h("dl", { class: "facts figures" });
  const figuresNote = h("p", { class: "note", text: t("dashboard.waiting") });
  const history = h("ul", { class: "history" });
  const statistics = h("div", { class: "statistics" });
  const rangeButtons = ranges.map((range) =>
    h("button", { type: "button", name: "range", "data-range": range, text: t(`dashboard.range.${range}`) }),
  );
  const log = h("ol", { class: "live-log" });
  const logNote = h("p", { class: "note", text: t("dashboard.waiting") });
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
  );

  const metrics = new EventSource("/api/v1/realtime/metrics");
  metrics.addEventListener("metrics", (message) => {
    const document = JSON.parse(message.data);
    figuresNote.textContent = t("dashboard.sequence", { sequence: document.sequence });
    figures.replaceChildren(...figureRows(h, t, document.snapshot ?? {}));
  });

  const showLog = (events) => {
    for (const event of events) {
      log.prepend(logLine(h, event));
    }
    while (log.children.length > logLimit) {
      log.lastElementChild.remove();
    }
  };
  const stream = new EventSource("/api/v1/logs/stream");
  stream.addEventListener("log_snapshot", (message) => {
    // A fresh snapshot (after the view fell behind) replaces what was shown.
    log.replaceChildren();
    showLog(JSON.parse(message.data));
    logNote.textContent = log.children.length === 0 ? t("dashboard.logEmpty") : "";
    log.dataset.snapshot = "shown";
  });
  stream.addEventListener("log", (message) => {
    showLog([JSON.parse(message.data)]);
    logNote.textContent = "";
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
          const last = series.points.at(-1);
          return h("li", {
            "data-series": series.id,
            text: t("dashboard.seriesLine", {
              id: series.id,
              points: series.points.length,
              last: last === undefined ? "—" : String(last.value),
            }),
          });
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
          h("td", { text: point.bucketStartUtc }),
          h("td", { text: String(point.cpuAverage) }),
          h("td", { text: String(point.memoryAverage) }),
          h("td", { text: String(point.sampleCount) }),
        ),
      );
      statistics.replaceChildren(
        h("p", { "data-range-shown": document.range, text: t("dashboard.buckets", { range: document.range, count: rows.length }) }),
        h(
          "table",
          {},
          h(
            "tr",
            {},
            h("th", { text: t("dashboard.bucketStart") }),
            h("th", { text: t("dashboard.cpu") }),
            h("th", { text: t("dashboard.memory") }),
            h("th", { text: t("dashboard.samples") }),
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
    metrics.close();
    stream.close();
  };
}
