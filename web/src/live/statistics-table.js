// The operations view's stored statistics (GET /api/v1/statistics?range=...): the CPU
// and memory of the chosen range rolled up to the range's own period (statistics.js),
// with a line chart of each over the range, and the table of the periods.
import { lineChart } from "../chart.js";
import { bytes, count, percent, shortDateTime } from "../readable.js";
import { rangePeriodSeconds, rollUp } from "../statistics.js";

export const ranges = ["24h", "7d", "30d", "90d"];

// {node, load(range), reload()}.
export function statisticsSection(context) {
  const { h, t, texts, api } = context;
  const { locale } = texts;
  let shown = ranges[0];
  const buttons = ranges.map((range) =>
    h("button", { type: "button", name: "range", "data-range": range, text: t(`dashboard.range.${range}`) }),
  );
  const content = h("div", { class: "statistics" });
  const node = h(
    "div",
    {},
    h("p", { class: "note", text: t("dashboard.statisticsNote") }),
    h("div", { class: "actions ranges" }, ...buttons),
    content,
  );

  const load = async (range) => {
    shown = range;
    for (const button of buttons) {
      button.setAttribute("aria-pressed", String(button.dataset.range === range));
    }
    try {
      const response = await api.request(`/api/v1/statistics?range=${range}`);
      if (!response.ok) {
        content.replaceChildren(
          h("p", { class: "error", text: api.failureText(response.status, await api.errorCodeOf(response)) }),
        );
        return;
      }
      const document = await response.json();
      if (shown !== range) {
        return; // another range was asked for meanwhile
      }
      const period = rangePeriodSeconds[document.range] ?? 3600;
      const rows = rollUp(document.points, period);
      const label = t(`dashboard.range.${document.range}`);
      if (rows.length === 0) {
        content.replaceChildren(h("p", { "data-range-shown": document.range,
          text: t("dashboard.rollUpEmpty", { range: label }) }));
        return;
      }
      const chart = (key, value) => h("figure", { class: "range-chart" },
        h("figcaption", { text: t(key) }),
        lineChart(rows.map((row) => ({ at: row.start, value: value(row) })), { width: 320, height: 64, label: t(key) }));
      content.replaceChildren(
        h("p", { "data-range-shown": document.range, text: t("dashboard.rollUp", {
          range: label, count: count(locale, rows.length), period: t(`dashboard.periodOf.${period}`),
        }) }),
        h("div", { class: "range-charts" },
          chart("dashboard.cpu", (row) => row.cpuAverage),
          chart("dashboard.memory", (row) => row.memoryAverage)),
        h("table", { class: "rules" },
          h("thead", {}, h("tr", {},
            ...["dashboard.period", "dashboard.cpu", "dashboard.cpuMaximum", "dashboard.memory",
              "dashboard.memoryMaximum", "dashboard.minutes"].map((key) => h("th", { scope: "col", text: t(key) })))),
          h("tbody", {}, ...rows.map((row) => h(
            "tr",
            { "data-start": String(row.start) },
            h("td", { text: shortDateTime(locale, row.start) }),
            h("td", { class: "number", text: percent(locale, row.cpuAverage) }),
            h("td", { class: "number", text: percent(locale, row.cpuMaximum) }),
            h("td", { class: "number", text: bytes(locale, row.memoryAverage) }),
            h("td", { class: "number", text: bytes(locale, row.memoryMaximum) }),
            h("td", { class: "number", text: count(locale, row.minutes) }),
          )))),
      );
    } catch {
      content.replaceChildren(h("p", { class: "error", text: t("management.errors.unreachable") }));
    }
  };
  for (const button of buttons) {
    button.addEventListener("click", () => load(button.dataset.range));
  }
  return { node, load, reload: () => load(shown) };
}
