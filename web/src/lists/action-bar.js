// The bar above a list that applies one action to every checked row: the action, a level
// for "setLevel" and a reason for the bans and the disconnect (the kill's reason, which the
// user reads too); the answer is summed up by result word.
// `key` names the request's list ("names" or "ids"). A ban made here lasts the default
// length of Settings › Bans (the request carries none), which the bar tells while a ban
// is chosen.
import { duration } from "../readable.js";
import { sendChange } from "./requests.js";

// The request of the bar: the level only for setLevel, the reason only for the bans and
// the disconnect.
const reasoned = ["idBan", "ipBan", "disconnect"];
export function actionRequest(action, key, items, { level, reason }) {
  const body = { action, [key]: items };
  if (action === "setLevel") {
    body.level = Number(level);
  }
  if (reasoned.includes(action) && reason.trim() !== "") {
    body.reason = reason;
  }
  return body;
}

// "3 done, 1 not found": the count of each result word, in a fixed order.
export function resultSummary(results, t) {
  const words = ["ok", "not_found", "rejected", "conflict", "unavailable"];
  return words
    .map((word) => [word, results.filter((entry) => entry.result === word).length])
    .filter(([, count]) => count > 0)
    .map(([word, count]) => t(`management.result.${word}`, { count }))
    .join(", ");
}

const levels = ["leech", "user", "moderator", "admin", "elite"];
const bans = ["idBan", "ipBan"];
const banSettingsPath = "/api/v1/admin/settings/ban";

// The line that says how long a ban lasts, with the way to where that is set; read once
// when the bar is drawn.
function banLengthNote(context) {
  const { h, t, api } = context;
  const text = h("span");
  const link = h("a", {
    href: "/admin/settings/ban",
    text: t("management.action.banLengthLink"),
    onclick: (event) => {
      event.preventDefault();
      context.navigate("/admin/settings/ban");
    },
  });
  const note = h("p", { class: "note ban-length", hidden: true }, text, " ", link);
  (async () => {
    try {
      const response = await api.request(banSettingsPath);
      const seconds = response.ok ? (await response.json()).defaultBanTimeoutSecs : null;
      text.textContent = typeof seconds === "number"
        ? t("management.action.banLength", { length: duration(context.texts, seconds) })
        : t("management.action.banLengthUnread");
    } catch {
      text.textContent = t("management.action.banLengthUnread");
    }
  })();
  return note;
}

// `actions`: [[word, textKey]] in the order offered; `path`: where the request goes.
export function actionBar(context, tools, { actions, path, key }) {
  const { h, t, api } = context;
  const action = h(
    "select",
    { name: "action", "aria-label": t("management.action.label") },
    ...actions.map(([word, textKey]) => h("option", { value: word, text: t(textKey) })),
  );
  const level = h(
    "select",
    { name: "action-level", "aria-label": t("table.level") },
    ...levels.map((word, n) => h("option", { value: String(n), text: t(`management.level.${word}`) })),
  );
  const reason = h("input", { type: "text", name: "action-reason", placeholder: t("table.reason"),
    "aria-label": t("table.reason") });
  const apply = h("button", { type: "submit", name: "apply-action", text: t("management.action.apply") });
  const bar = h("form", { class: "action-bar" }, action, level, reason, apply);
  if (actions.some(([word]) => bans.includes(word))) {
    const note = banLengthNote(context);
    bar.append(note);
    action.addEventListener("change", () => {
      note.hidden = !bans.includes(action.value);
    });
  }
  bar.addEventListener("submit", async (event) => {
    event.preventDefault();
    const items = tools.selected();
    if (items.length === 0) {
      tools.say(t("management.action.noneSelected"), true);
      return;
    }
    const body = actionRequest(action.value, key, items, { level: level.value, reason: reason.value });
    const response = await sendChange(context, tools, path, { method: "POST", body });
    if (!response) {
      return;
    }
    const answer = await api.jsonOf(response);
    await tools.restart();
    tools.say(resultSummary(answer.results, t));
  });
  return bar;
}
