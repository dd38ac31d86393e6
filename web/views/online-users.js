// The users online now, on this server and on linked servers: one row per user, its
// terminals counted in the row, and an action bar for the users checked. Logins,
// logouts and the operators' changes of a user come on the events socket and redraw the
// page at once; the count of online users and logins in the realtime figures does so
// too when the log output settings hide logins. Bundled apart from the shell;
// everything it needs comes in the mount context.
import { actionBar } from "../src/lists/action-bar.js";
import { levelColumn, mountList } from "../src/lists/list-view.js";
import { announces } from "../src/lists/live.js";

// The actions in the order the bar offers them, with their texts.
const onlineActions = [
  ["disconnect", "management.action.disconnect"],
  ["toggleMuzzle", "management.action.toggleMuzzle"],
  ["toggleCloak", "management.action.toggleCloak"],
  ["idBan", "management.action.idBan"],
  ["ipBan", "management.action.ipBan"],
  ["setLevel", "management.action.setLevel"],
  ["nuke", "management.action.nuke"],
  ["register", "management.action.register"],
];

export function mount(context) {
  const above = (tools) =>
    actionBar(context, tools, { actions: onlineActions, path: "/api/v1/admin/users/online/actions", key: "names" });

  return mountList(context, {
    titleKey: "views.onlineUsers",
    path: "/api/v1/admin/users/online",
    filter: true,
    presence: true,
    above,
    select: (row) => row.name,
    live: {
      log: announces({
        messageKeys: ["login.accepted"],
        categories: ["logout"],
        noticeKinds: ["levelChange", "muzzle*", "cloak*", "kill", "ghostKill", "nuke", "minShareKill"],
      }),
      figures: ["counters.onlineUsers", "counters.loginsSinceStart", "linkedNetwork.users", "guildNetwork.users"],
    },
    columns: [
      { key: "name", labelKey: "table.name", sortKey: "name" },
      levelColumn(context.texts),
      { key: "terminalCount", labelKey: "table.terminals", sortKey: "terminals", format: "number" },
      { key: "sharedFileCount", labelKey: "table.sharedFiles", sortKey: "shared", format: "number" },
      { key: "sharedBytes", labelKey: "table.sharedBytes", sortKey: "size", format: "number" },
      { key: "clientSoftware", labelKey: "table.software", sortKey: "software" },
      { key: "reportedSpeed", labelKey: "table.speed", sortKey: "speed" },
      { key: "ipAddress", labelKey: "table.address", sortKey: "ip" },
      { key: "serverName", labelKey: "table.server", sortKey: "server" },
      { key: "muzzled", labelKey: "table.muzzled", format: "yesNo" },
      { key: "cloaked", labelKey: "table.cloaked", format: "yesNo" },
    ],
  });
}
