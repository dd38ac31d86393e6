// The users online now, on this server and on linked servers: one row per user, its
// terminals counted in the row. Bundled apart from the shell; everything it needs
// comes in the mount context.
import { mountList } from "../src/lists/list-view.js";

export function mount(context) {
  return mountList(context, {
    titleKey: "views.onlineUsers",
    path: "/api/v1/admin/users/online",
    filter: true,
    presence: true,
    columns: [
      { key: "name", labelKey: "table.name", sortKey: "name" },
      { key: "levelName", labelKey: "table.level", sortKey: "level" },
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
