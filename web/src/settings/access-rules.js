// The access rules that logins go through: a list of sources (host names, addresses,
// networks) with their action and switch, in the order they were added. A rule is added
// at the end, switched on or off, or deleted after a confirmation; a value the server
// refuses is explained beside the value field. Changes count from the next login.
import { confirmDialog } from "../dialog.js";
import { statusLine } from "../dom.js";

export const id = "access-rules";
export const titleKey = "settings.section.accessRules";

const path = "/api/v1/admin/access-control/rules";
const actions = [
  ["deny-always", "settings.accessRules.denyAlways"],
  ["deny-bad-auth", "settings.accessRules.denyBadAuth"],
  ["clear-consent", "settings.accessRules.clearConsent"],
  ["reflect-ban", "settings.accessRules.reflectBan"],
];
const actionKey = Object.fromEntries(actions);

export async function mount(context) {
  const { h, t, root, texts } = context;
  const { node: status, say } = statusLine(h);
  // The text of a refused request.
  const refusal = async (response) => context.api.failureText(response.status, await context.api.errorCodeOf(response));
  const call = async (method, target, body) => {
    try {
      return await context.api.request(target, { method, body });
    } catch {
      say(t("management.errors.unreachable"), true);
      return null;
    }
  };

  const list = h("tbody");
  const table = h(
    "table",
    { class: "rules" },
    h(
      "thead",
      {},
      h(
        "tr",
        {},
        ...["settings.accessRules.value", "settings.accessRules.kind", "settings.accessRules.action",
            "settings.accessRules.enabled"].map((key) => h("th", { text: t(key) })),
        h("th", {}),
      ),
    ),
    list,
  );
  const empty = h("p", { class: "empty", text: t("settings.accessRules.none") });

  const value = h("input", { type: "text", name: "value", "aria-describedby": "access-rule-detail" });
  const detail = h("p", { id: "access-rule-detail", class: "error field-detail" });
  const action = h("select", { name: "action" }, ...actions.map(([word, key]) => h("option", { value: word, text: t(key) })));
  const enabled = h("input", { type: "checkbox", name: "enabled" });
  enabled.checked = true;
  const add = h("button", { type: "submit", name: "add", text: t("settings.accessRules.add") });
  const form = h(
    "form",
    { class: "settings-form" },
    h("label", { text: t("settings.accessRules.value") }, value, detail),
    h("label", { text: t("settings.accessRules.action") }, action),
    h("label", { class: "switch" }, enabled, t("settings.accessRules.enabled")),
    add,
  );
  root.replaceChildren(table, empty, h("h3", { text: t("settings.accessRules.addHeading") }), form, status);

  const row = (rule) => {
    const toggle = h("input", { type: "checkbox", name: "enabled", "aria-label": t("settings.accessRules.enabled") });
    toggle.checked = rule.enabled;
    toggle.addEventListener("change", async () => {
      toggle.disabled = true;
      const response = await call("POST", `${path}/${rule.id}`, { enabled: toggle.checked });
      toggle.disabled = false;
      if (response === null) {
        toggle.checked = !toggle.checked;
      } else if (!response.ok) {
        toggle.checked = !toggle.checked;
        say(await refusal(response), true);
      } else {
        say(t("settings.saved"));
      }
    });
    const remove = h("button", { type: "button", name: "delete", class: "danger", text: t("settings.accessRules.delete") });
    remove.addEventListener("click", async () => {
      const confirmed = await confirmDialog(texts, {
        heading: t("settings.accessRules.deleteHeading"),
        detail: t("settings.accessRules.deleteDetail", { value: rule.value }),
        confirm: t("settings.accessRules.delete"),
      });
      if (!confirmed) {
        return;
      }
      const response = await call("DELETE", `${path}/${rule.id}`);
      if (response !== null && !response.ok) {
        say(await refusal(response), true);
      }
      await refresh();
    });
    return h(
      "tr",
      { "data-rule": String(rule.id) },
      h("td", { text: rule.value }),
      h("td", { text: rule.kind }),
      h("td", { text: t(actionKey[rule.action] ?? "settings.accessRules.denyAlways") }),
      h("td", {}, toggle),
      h("td", {}, remove),
    );
  };

  const refresh = async () => {
    const read = await context.read(path);
    if (read.failure !== undefined) {
      say(read.failure, true);
      return;
    }
    list.replaceChildren(...read.document.rules.map(row));
    empty.hidden = read.document.rules.length > 0;
  };
  await refresh();

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    add.disabled = true;
    detail.textContent = "";
    say("");
    const response = await call("POST", path, { value: value.value, action: action.value, enabled: enabled.checked });
    add.disabled = false;
    if (response === null) {
      return;
    }
    if (response.ok) {
      value.value = "";
      say(t("settings.saved"));
      await refresh();
      return;
    }
    const body = await context.api.jsonOf(response);
    if (body?.error === "invalid_access_rule") {
      detail.textContent = t(
        body.detail === "access rule value is required" ? "settings.accessRules.valueRequired" : "settings.accessRules.valueInvalid",
      );
      return;
    }
    say(context.api.failureText(response.status, body?.error ?? null), true);
  });
}
