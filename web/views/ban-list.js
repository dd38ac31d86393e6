// The bans in force (expired ones are not listed), a form that adds one and a button on
// each row that lifts it. Bundled apart from the shell; everything it needs comes in the
// mount context.
import { mountList } from "../src/lists/list-view.js";
import { announces } from "../src/lists/live.js";
import { sendChange } from "../src/lists/requests.js";
import { shortDateTime } from "../src/readable.js";

const path = "/api/v1/admin/bans";

// The request body of the form: empty fields are left out (the server takes the
// default duration when there is none).
export function banRequestOf({ username, ipAddress, duration, reason }) {
  const body = { reason };
  if (username.trim() !== "") {
    body.username = username;
  }
  if (ipAddress.trim() !== "") {
    body.ipAddress = ipAddress;
  }
  if (duration.trim() !== "") {
    body.durationSecs = Number(duration);
  }
  return body;
}

export function mount(context) {
  const { h, t } = context;
  const at = (value) => (value ? shortDateTime(context.texts.locale, value) : null);

  const send = async (tools, target, body, doneKey) => {
    const response = await sendChange(context, tools, target, { method: "POST", body });
    if (!response) {
      return false;
    }
    await tools.restart();
    tools.say(t(doneKey));
    return true;
  };

  const above = (tools) => {
    const field = (name, labelKey, type = "text") =>
      h("label", {}, t(labelKey), " ", h("input", { type, name, autocomplete: "off" }));
    const form = h(
      "form",
      { class: "add-form ban-add" },
      field("username", "table.bannedUser"),
      field("ipAddress", "table.bannedAddress"),
      field("duration", "management.ban.duration", "number"),
      field("reason", "table.reason"),
      h("button", { type: "submit", name: "add-ban", text: t("management.ban.add") }),
    );
    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      const value = (name) => form.elements.namedItem(name).value;
      const body = banRequestOf({
        username: value("username"),
        ipAddress: value("ipAddress"),
        duration: value("duration"),
        reason: value("reason"),
      });
      if (await send(tools, path, body, "management.ban.added")) {
        form.reset();
      }
    });
    return form;
  };

  const actions = (row, tools) => [
    h("button", {
      type: "button",
      name: "unban",
      text: t("management.ban.lift"),
      onclick: () =>
        send(
          tools,
          `${path}/unban`,
          { username: row.username ?? undefined, ipAddress: row.ipAddress ?? undefined },
          "management.ban.lifted",
        ),
    }),
  ];

  return mountList(context, {
    titleKey: "views.banList",
    path,
    above,
    actions,
    // Bans made by operators, by the server itself or by a linked server, and their end.
    live: {
      log: announces({ noticeKinds: ["ban*"], auditActions: ["admin.ban.add", "admin.ban.remove"] }),
    },
    columns: [
      { key: "username", labelKey: "table.bannedUser" },
      { key: "ipAddress", labelKey: "table.bannedAddress" },
      { key: "bannedAtUtc", labelKey: "table.bannedAt", value: (row) => at(row.bannedAtUtc) },
      { key: "expiresAtUtc", labelKey: "table.expiresAt", value: (row) => at(row.expiresAtUtc) },
      { key: "reason", labelKey: "table.reason" },
    ],
  });
}
