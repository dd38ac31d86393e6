// The operations view's last 24 hours: one row per series of the dashboard history
// (GET /api/v1/dashboard/history), with its newest, lowest and highest value and a line
// chart of the day. The view loads it again when a metrics message starts a new minute.
import { lineChart } from "../chart.js";
import { seriesValue } from "../readable.js";

// The points of a series document as the chart takes them: seconds and values.
export function seriesPoints(series) {
  return (series.points ?? []).map((point) => ({
    at: Date.parse(point.sampledAtUtc) / 1000,
    value: point.value,
  }));
}

// {newest, lowest, highest} of a series' values; nulls without any.
export function seriesRange(series) {
  const values = (series.points ?? []).map((point) => point.value).filter((value) => typeof value === "number");
  if (values.length === 0) {
    return { newest: null, lowest: null, highest: null };
  }
  return { newest: values[values.length - 1], lowest: Math.min(...values), highest: Math.max(...values) };
}

// {node, load()}: the table, and the request that fills it.
export function historyTable(context) {
  const { h, t, texts, api } = context;
  const { locale } = texts;
  const body = h("tbody");
  const status = h("p", { class: "note" });
  const node = h(
    "div",
    { class: "history" },
    h("p", { class: "note", text: t("dashboard.historyNote") }),
    h("table", { class: "rules series" },
      h("thead", {}, h("tr", {},
        ...["dashboard.series", "dashboard.newest", "dashboard.lowest", "dashboard.highest", "dashboard.chart"]
          .map((key) => h("th", { scope: "col", text: t(key) })))),
      body),
    status,
  );
  const load = async () => {
    try {
      const response = await api.request("/api/v1/dashboard/history");
      if (!response.ok) {
        status.className = "error";
        status.textContent = api.failureText(response.status, await api.errorCodeOf(response));
        return;
      }
      const document = await response.json();
      status.textContent = "";
      body.replaceChildren(...document.series.map((series) => {
        const nameKey = `series.${series.id}`;
        const name = texts.has(nameKey) ? t(nameKey) : series.id;
        const { newest, lowest, highest } = seriesRange(series);
        const shown = (value) => (value === null ? "—" : seriesValue(locale, series.id, value));
        return h(
          "tr",
          { "data-series": series.id, "data-points": String(series.points.length) },
          h("th", { scope: "row", text: name }),
          newest === null
            ? h("td", { class: "note", colspan: "3", text: t("dashboard.seriesEmpty") })
            : h("td", { class: "number", text: shown(newest) }),
          newest === null ? null : h("td", { class: "number", text: shown(lowest) }),
          newest === null ? null : h("td", { class: "number", text: shown(highest) }),
          h("td", {}, lineChart(seriesPoints(series), { label: name })),
        );
      }));
    } catch {
      status.className = "error";
      status.textContent = t("management.errors.unreachable");
    }
  };
  return { node, load };
}
