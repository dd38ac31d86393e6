// A registered account's points, in a modal <dialog> opened from its row: the balance
// with the time it last changed, and an adjustment (a whole number of points, negative
// to take some away, with the reason recorded beside it). The balance is read as the
// dialog opens; `changed` runs after each adjustment that went through, so the list can
// show the new balance.
import { closerOf } from "./dialog.js";
import { h } from "./dom.js";
import { count, utcTime } from "./readable.js";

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
  const showBalance = (value, at) => {
    balance.textContent = count(texts.locale, value);
    updated.textContent = at === undefined ? updated.textContent : utcTime(texts.locale, at);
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
      showBalance(answer.balance);
      updated.textContent = utcTime(texts.locale, new Date().toISOString());
      delta.value = "";
      reason.value = "";
      say(t("management.points.adjusted", { balance: count(texts.locale, answer.balance) }));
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
    const response = await api.request(base);
    const answer = await api.jsonOf(response);
    if (response.ok) {
      showBalance(answer.balance, answer.updatedAtUtc);
    } else {
      say(api.failureText(response.status, answer?.error ?? null), true);
    }
  } catch {
    say(t("management.errors.unreachable"), true);
  }
  document.body.append(dialog);
  dialog.showModal();
}
