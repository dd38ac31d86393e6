// The channels of the server, live and registered, with a form that registers a channel
// or changes one, a form for a registered channel's message of the day, and on each row
// the buttons that fill those forms or drop the channel. Bundled apart from the shell;
// everything it needs comes in the mount context.
import { mountList } from "../src/lists/list-view.js";
import { announces } from "../src/lists/live.js";
import { sendChange } from "../src/lists/requests.js";
import { levelWord } from "../src/readable.js";

const path = "/api/v1/admin/channels";
const levels = ["leech", "user", "moderator", "admin", "elite"];
const flags = ["private", "moderated", "topicChangeable", "anonymous"];

// The request body of the channel form: the limit left out when empty (the server then
// takes 100), the flags as booleans.
export function channelRequestOf(fields) {
  const body = { name: fields.name.trim(), topic: fields.topic, minLevel: fields.minLevel };
  if (String(fields.memberLimit).trim() !== "") {
    body.memberLimit = Number(fields.memberLimit);
  }
  for (const flag of flags) {
    body[flag] = Boolean(fields[flag]);
  }
  return body;
}

// The channel form's values for a listed channel.
export function channelFieldsOf(row) {
  return {
    name: row.name,
    topic: row.topic,
    minLevel: levels.includes(row.requiredLevel) ? row.requiredLevel : "user",
    memberLimit: row.capacity ?? "",
    private: row.state.private,
    moderated: row.state.moderated,
    topicChangeable: row.state.topicChangeable,
    anonymous: row.state.anonymous,
  };
}

export function mount(context) {
  const { h, t, api } = context;

  // Sends one change and says how it went; the list is read again after it.
  const send = async (tools, target, init, doneKey, name) => {
    const response = await sendChange(context, tools, target, init);
    if (!response) {
      return false;
    }
    const answer = await api.jsonOf(response);
    await tools.restart();
    tools.say(t(doneKey, { channel: answer?.channel ?? name }));
    return true;
  };

  let channelForm;
  let motdForm;

  const field = (name, labelKey, attributes = {}) =>
    h("label", {}, t(labelKey), " ", h("input", { type: "text", name, autocomplete: "off", ...attributes }));

  const channelEditor = (tools) => {
    const form = h(
      "form",
      { class: "add-form channel-edit" },
      field("name", "table.channel"),
      field("topic", "table.topic"),
      h("label", {}, t("table.requiredLevel"), " ", h("select", { name: "minLevel" },
        ...levels.map((level) => h("option", { value: level, text: t(`management.level.${level}`), selected: level === "user" })))),
      field("memberLimit", "table.capacity", { type: "number", min: "2", max: "65535" }),
      ...flags.map((flag) => h("label", {}, h("input", { type: "checkbox", name: flag }), " ", t(`management.channel.${flag}`))),
      h("button", { type: "submit", name: "register-channel", value: "POST", text: t("management.channel.register") }),
      h("button", { type: "submit", name: "change-channel", value: "PUT", text: t("management.channel.change") }),
    );
    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      const value = (name) => form.elements.namedItem(name);
      const fields = { name: value("name").value, topic: value("topic").value, minLevel: value("minLevel").value,
        memberLimit: value("memberLimit").value };
      for (const flag of flags) {
        fields[flag] = value(flag).checked;
      }
      const method = event.submitter?.value === "PUT" ? "PUT" : "POST";
      const body = channelRequestOf(fields);
      const doneKey = method === "POST" ? "management.channel.registered" : "management.channel.changed";
      if (await send(tools, `${path}/registered`, { method, body }, doneKey, body.name)) {
        form.reset();
      }
    });
    return form;
  };

  const motdEditor = (tools) => {
    const form = h(
      "form",
      { class: "add-form channel-motd", hidden: true },
      h("label", {}, t("management.channel.motdOf"), " ", h("output", { name: "motd-channel" })),
      h("label", {}, t("management.channel.motd"), " ", h("textarea", { name: "motd", rows: "4", cols: "60" })),
      h("button", { type: "submit", name: "save-motd", text: t("management.channel.saveMotd") }),
    );
    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      const channel = form.elements.namedItem("motd-channel").value;
      const motd = form.elements.namedItem("motd").value;
      const target = `${path}/${encodeURIComponent(channel)}/motd`;
      if (await send(tools, target, { method: "PUT", body: { motd } }, "management.channel.motdSaved", channel)) {
        form.hidden = true;
      }
    });
    return form;
  };

  const above = (tools) => {
    channelForm = channelEditor(tools);
    motdForm = motdEditor(tools);
    return h("div", {}, channelForm, motdForm);
  };

  const fill = (row) => {
    const fields = channelFieldsOf(row);
    for (const [name, value] of Object.entries(fields)) {
      const input = channelForm.elements.namedItem(name);
      if (input.type === "checkbox") {
        input.checked = value;
      } else {
        input.value = String(value);
      }
    }
    channelForm.elements.namedItem("name").focus();
  };

  const actions = (row, tools) => {
    const buttons = [
      h("button", { type: "button", name: "edit-channel", text: t("management.channel.edit"), onclick: () => fill(row) }),
    ];
    if (row.motdEditable) {
      buttons.push(h("button", {
        type: "button",
        name: "edit-motd",
        text: t("management.channel.editMotd"),
        onclick: () => {
          motdForm.elements.namedItem("motd-channel").value = row.name;
          motdForm.elements.namedItem("motd").value = row.motd;
          motdForm.hidden = false;
          motdForm.elements.namedItem("motd").focus();
        },
      }));
    }
    buttons.push(h("button", {
      type: "button",
      name: "drop-channel",
      class: "danger",
      text: t("management.channel.drop"),
      onclick: async () => {
        const confirmed = await context.confirm({
          heading: t("management.channel.dropHeading", { channel: row.name }),
          detail: t("management.channel.dropDetail"),
          confirm: t("management.channel.drop"),
        });
        if (confirmed) {
          await send(tools, `${path}/registered`, { method: "DELETE", body: { name: row.name } },
            "management.channel.dropped", row.name);
        }
      },
    }));
    return buttons;
  };

  return mountList(context, {
    titleKey: "views.channels",
    path,
    above,
    actions,
    live: { log: announces({ noticeKinds: ["channel*"] }) },
    columns: [
      { key: "name", labelKey: "table.channel" },
      { key: "memberCount", labelKey: "table.members", format: "number" },
      { key: "capacity", labelKey: "table.capacity", format: "number" },
      { key: "requiredLevelName", labelKey: "table.requiredLevel",
        value: (row) => levelWord(context.texts, row.requiredLevel, row.requiredLevelName) },
      { key: "registered", labelKey: "table.registered", format: "yesNo", value: (row) => row.state.registered },
      { key: "private", labelKey: "table.private", format: "yesNo" },
      { key: "topic", labelKey: "table.topic" },
    ],
  });
}
