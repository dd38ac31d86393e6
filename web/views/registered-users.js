// The registered accounts, with what an administrator does to one from its row: make
// it a friend or not, change its level, delete it, and its recovery address and
// password (account-controls.js), its points (point-controls.js); an action bar for the accounts checked and a form
// that creates an account. Bundled apart from the shell; everything
// it needs comes in the mount context.
import { openAccountControls } from "../src/account-controls.js";
import { openPointControls } from "../src/point-controls.js";
import { actionBar } from "../src/lists/action-bar.js";
import { levelColumn, mountList } from "../src/lists/list-view.js";
import { announces } from "../src/lists/live.js";
import { sendChange } from "../src/lists/requests.js";
import { shortDateTime } from "../src/readable.js";

// The levels an administrator may give (Console is the server's own).
const levelKeys = ["management.level.leech", "management.level.user", "management.level.moderator",
  "management.level.admin", "management.level.elite"];

const registeredActions = [
  ["delete", "management.user.delete"],
  ["idBan", "management.action.idBan"],
  ["ipBan", "management.action.ipBan"],
  ["setLevel", "management.action.setLevel"],
  ["toggleMuzzle", "management.action.toggleMuzzle"],
  ["toggleCloak", "management.action.toggleCloak"],
];

// What the creation form sends: the password as typed (empty: the server may make one).
export function creationRequest({ username, password, level }) {
  return { username: username.trim(), password, level: Number(level) };
}

export function mount(context) {
  const { h, t, api } = context;
  const base = "/api/v1/admin/users/registered";

  // The creation form; a generated password is shown once, below it.
  const creation = (tools) => {
    const shown = h("output", { name: "generated-password" });
    const form = h(
      "form",
      { class: "add-form account-create" },
      h("label", {}, t("table.username"), " ", h("input", { type: "text", name: "username", autocomplete: "off" })),
      h("label", {}, t("management.create.password"), " ",
        h("input", { type: "password", name: "password", autocomplete: "new-password" })),
      h("label", {}, t("table.level"), " ", h("select", { name: "level" },
        ...levelKeys.slice(1).map((key, n) => h("option", { value: String(n + 1), text: t(key) })))),
      h("button", { type: "submit", name: "create-account", text: t("management.create.submit") }),
      shown,
    );
    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      shown.textContent = "";
      const value = (name) => form.elements.namedItem(name).value;
      const body = creationRequest({ username: value("username"), password: value("password"), level: value("level") });
      const response = await sendChange(context, tools, base, { method: "POST", body });
      if (!response) {
        return;
      }
      const answer = await api.jsonOf(response);
      form.reset();
      await tools.restart();
      tools.say(t("management.create.done", { username: body.username }));
      if (answer.generatedPassword) {
        shown.textContent = t("management.create.generated", { username: body.username, password: answer.generatedPassword });
      }
    });
    return form;
  };

  const above = (tools) =>
    h("div", {}, creation(tools),
      actionBar(context, tools, { actions: registeredActions, path: `${base}/actions`, key: "ids" }));

  // Sends one change of `row` and tells how it went; the page is read again after it.
  const change = async (row, tools, { method, path, body, doneKey, args = {} }) => {
    const response = await sendChange(context, tools, `${base}/${row.id}${path}`, { method, body });
    if (!response) {
      return;
    }
    await tools.reload();
    tools.say(t(doneKey, { username: row.username, ...args }));
  };

  const actions = (row, tools) => {
    const friend = h("button", {
      type: "button",
      name: "friend",
      text: t(row.isFriend ? "management.user.unfriend" : "management.user.makeFriend"),
      onclick: () =>
        change(row, tools, {
          method: row.isFriend ? "DELETE" : "PUT",
          path: "/friend",
          doneKey: row.isFriend ? "management.user.friendRemoved" : "management.user.friendAdded",
        }),
    });
    const level = h(
      "select",
      { name: "level", "aria-label": t("management.user.levelLabel", { username: row.username }) },
      ...levelKeys.map((key, n) => h("option", { value: String(n), text: t(key), selected: n === row.level })),
    );
    const setLevel = h("button", {
      type: "button",
      name: "set-level",
      text: t("management.user.setLevel"),
      onclick: () =>
        change(row, tools, {
          method: "PUT",
          path: "/level",
          body: { level: Number(level.value) },
          doneKey: "management.user.levelChanged",
          args: { level: t(levelKeys[Number(level.value)]) },
        }),
    });
    const remove = h("button", {
      type: "button",
      name: "delete",
      class: "danger",
      text: t("management.user.delete"),
      onclick: async () => {
        const confirmed = await context.confirm({
          heading: t("management.user.deleteHeading", { username: row.username }),
          detail: t("management.user.deleteDetail"),
          confirm: t("management.user.delete"),
        });
        if (confirmed) {
          await change(row, tools, { method: "DELETE", path: "", doneKey: "management.user.deleted" });
        }
      },
    });
    const account = h("button", {
      type: "button",
      name: "account",
      text: t("management.user.account"),
      onclick: () => openAccountControls(context, row),
    });
    const points = h("button", {
      type: "button",
      name: "points",
      text: t("management.user.points"),
      onclick: () => openPointControls(context, row, () => tools.reload()),
    });
    return [friend, level, setLevel, account, points, remove];
  };

  return mountList(context, {
    titleKey: "views.registeredUsers",
    path: base,
    filter: true,
    above,
    select: (row) => row.id,
    actions,
    // A login changes an account's last visit; the operators' notices its other figures.
    live: {
      log: announces({
        messageKeys: ["login.accepted"],
        noticeKinds: ["levelChange", "register", "unregister", "nuke", "muzzle*", "cloak*", "friend*", "passwordChange"],
        auditActions: ["admin.user.delete", "admin.user.level", "admin.user.register", "points.balance.adjust"],
      }),
    },
    columns: [
      { key: "username", labelKey: "table.username", sortKey: "username" },
      levelColumn(context.texts),
      { key: "pointBalance", labelKey: "table.points", sortKey: "points", format: "number" },
      { key: "downloads", labelKey: "table.downloads", sortKey: "downloads", format: "number", value: (row) => row.transfer.downloads },
      { key: "uploads", labelKey: "table.uploads", sortKey: "uploads", format: "number", value: (row) => row.transfer.uploads },
      { key: "lastIpAddress", labelKey: "table.lastAddress", sortKey: "ip" },
      { key: "lastVisitUtc", labelKey: "table.lastVisit", sortKey: "visit",
        value: (row) => (row.lastVisitUtc ? shortDateTime(context.texts.locale, row.lastVisitUtc) : null) },
      { key: "onlineRate", labelKey: "table.onlineRate", sortKey: "rate", format: "number" },
      { key: "isFriend", labelKey: "table.friend", format: "yesNo" },
      { key: "muzzled", labelKey: "table.muzzled", format: "yesNo" },
    ],
  });
}
