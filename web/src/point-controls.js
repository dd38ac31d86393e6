// A registered account's points, in a modal <dialog> opened from its row: the balance
// with the time it last changed, the latest adjustments administrators made with the
// reasons recorded with them, and an adjustment (a whole number of points, negative to
// take some away, with its reason). The balance and the adjustments are read as the
// dialog opens and after each adjustment; `changed` runs after each adjustment that
// went through, so the list can show the new balance.
import { closerOf } from "./dialog.js";
import { h } from "./dom.js";
import { count, dateTime, shortDateTime } from "./readable.js";

// The adjustment the form sends, or null when the change is no whole number other than
// 0 (the server refuses those).
export function adjustmentOf(delta, reason) {
  const text = delta.trim();
  if (!/^[+-]?\d+$/.test(text)) {
    return null;
  }
  const value = Number(text);
  if (!Number.isSafeInteger(value) || value === 0) {
    return null;
  }
  return { delta: value, reason: reason.trim() };
}

export async function openPointControls(context, row, changed = () => {}) {
  const { t, texts, api } = context;
  const base = `/api/v1/admin/users/${row.id}/points`;
  const balance = h("output", { name: "point-balance" });
  const updated = h("output", { name: "point-updated" });
  const delta = h("input", { type: "text", name: "point-delta", inputmode: "numeric", autocomplete: "off" });
  const reason = h("input", { type: "text", name: "point-reason", autocomplete: "off", maxlength: "1024" });
  const status = h("p", { role: "status" });
  const say = (text, error = false) => {
    status.className = error ? "error" : "";
    status.textContent = text;
  };
  const recent = h("tbody");
  const recentNote = h("p", { class: "note", text: t("management.points.noAdjustments") });
  const recentTable = h("table", { class: "rules adjustments", hidden: true },
    h("thead", {}, h("tr", {},
      ...["management.points.when", "management.points.by", "management.points.change",
        "management.points.after", "management.points.recordedReason"].map((key) =>
        h("th", { scope: "col", text: t(key) })))),
    recent);
  const show = (answer) => {
    balance.textContent = count(texts.locale, answer.balance);
    updated.textContent = dateTime(texts.locale, answer.updatedAtUtc);
    const adjustments = answer.recentAdjustments ?? [];
    recent.replaceChildren(...adjustments.map((entry) => h(
      "tr",
      {},
      h("td", { text: shortDateTime(texts.locale, entry.occurredAtUtc) }),
      h("td", { text: entry.actor }),
      h("td", { class: "number", text: `${entry.delta > 0 ? "+" : ""}${count(texts.locale, entry.delta)}` }),
      h("td", { class: "number", text: count(texts.locale, entry.balance) }),
      h("td", { class: "reason", text: entry.reason === "" ? "—" : entry.reason }),
    )));
    recentTable.hidden = adjustments.length === 0;
    recentNote.hidden = adjustments.length !== 0;
  };
  const read = async () => {
    const response = await api.request(base);
    const answer = await api.jsonOf(response);
    if (response.ok) {
      show(answer);
    } else {
      say(api.failureText(response.status, answer?.error ?? null), true);
    }
  };

  const adjust = async () => {
    const body = adjustmentOf(delta.value, reason.value);
    if (body === null) {
      say(t("management.points.invalidDelta"), true);
      return;
    }
    try {
      const response = await api.request(`${base}/adjustments`, { method: "POST", body });
      const answer = await api.jsonOf(response);
      if (!response.ok) {
        say(api.failureText(response.status, answer?.error ?? null), true);
        return;
      }
      delta.value = "";
      reason.value = "";
      say(t("management.points.adjusted", { balance: count(texts.locale, answer.balance) }));
      await read();
      await changed();
    } catch {
      say(t("management.errors.unreachable"), true);
    }
  };

  const dialog = h(
    "dialog",
    { class: "account points", "aria-labelledby": "points-heading" },
    h("h2", { id: "points-heading", text: t("management.points.heading", { username: row.username }) }),
    h(
      "dl",
      { class: "facts" },
      h("dt", { text: t("management.points.balance") }),
      h("dd", {}, balance),
      h("dt", { text: t("management.points.updatedAt") }),
      h("dd", {}, updated),
    ),
    h("h3", { text: t("management.points.recent") }),
    recentNote,
    recentTable,
    h("label", { text: t("management.points.delta") }, delta),
    h("label", { text: t("management.points.reason") }, reason),
    h(
      "div",
      { class: "actions" },
      h("button", { type: "button", name: "adjust-points", text: t("management.points.adjust"), onclick: adjust }),
      h("button", { type: "button", name: "close", text: t("management.account.close"), onclick: () => finish() }),
    ),
    status,
  );
  const finish = closerOf(dialog);
  try {
    await read();
  } catch {
    say(t("management.errors.unreachable"), true);
  }
  document.body.append(dialog);
  dialog.showModal();
}
