// The editor of the client block rules: one row per rule, in order, each with its switch,
// pattern, match mode, the message a refused client gets and a comment; rows are added
// at the end and removed one by one. The list is sent whole, as shown.

const modes = [
  ["exact", "settings.clientBlocklist.exact"],
  ["prefix", "settings.clientBlocklist.prefix"],
  ["contains", "settings.clientBlocklist.contains"],
];

export function clientRulesField(name) {
  return { name, labelKey: "settings.clientBlocklist.rules", kind: "custom", build: (context) => editor(context) };
}

function editor({ h, t }) {
  const rows = h("tbody");
  const row = (rule) => {
    const enabled = h("input", { type: "checkbox", name: "enabled", "aria-label": t("settings.clientBlocklist.enabled") });
    enabled.checked = rule.enabled;
    const pattern = h("input", { type: "text", name: "pattern", "aria-label": t("settings.clientBlocklist.pattern") });
    pattern.value = rule.pattern;
    const mode = h(
      "select",
      { name: "matchMode", "aria-label": t("settings.clientBlocklist.matchMode") },
      ...modes.map(([value, key]) => h("option", { value, text: t(key) })),
    );
    mode.value = rule.matchMode;
    const message = h("input", {
      type: "text",
      name: "rejectionMessage",
      "aria-label": t("settings.clientBlocklist.rejectionMessage"),
    });
    message.value = rule.rejectionMessage;
    const comment = h("input", { type: "text", name: "comment", "aria-label": t("settings.clientBlocklist.comment") });
    comment.value = rule.comment;
    const tr = h(
      "tr",
      {},
      ...[enabled, pattern, mode, message, comment].map((cell) => h("td", {}, cell)),
      h(
        "td",
        {},
        h("button", {
          type: "button",
          name: "remove",
          text: t("settings.clientBlocklist.remove"),
          onclick: () => tr.remove(),
        }),
      ),
    );
    tr.rule = () => ({
      enabled: enabled.checked,
      pattern: pattern.value,
      matchMode: mode.value,
      rejectionMessage: message.value,
      comment: comment.value,
    });
    return tr;
  };
  const head = h(
    "thead",
    {},
    h(
      "tr",
      {},
      ...[
        "settings.clientBlocklist.enabled",
        "settings.clientBlocklist.pattern",
        "settings.clientBlocklist.matchMode",
        "settings.clientBlocklist.rejectionMessage",
        "settings.clientBlocklist.comment",
      ].map((key) => h("th", { text: t(key) })),
      h("th", {}),
    ),
  );
  const add = h("button", {
    type: "button",
    name: "add",
    text: t("settings.clientBlocklist.add"),
    onclick: () => rows.append(row({ enabled: true, pattern: "", matchMode: "exact", rejectionMessage: "", comment: "" })),
  });
  return {
    node: h("fieldset", { class: "rules" }, h("legend", { text: t("settings.clientBlocklist.rules") }), h("table", {}, head, rows), add),
    show: (rules) => rows.replaceChildren(...(rules ?? []).map(row)),
    value: () => [...rows.children].map((tr) => tr.rule()),
  };
}
