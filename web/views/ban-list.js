// The bans in force (expired ones are not listed). Bundled apart from the shell;
// everything it needs comes in the mount context.
import { mountList } from "../src/lists/list-view.js";

export function mount(context) {
  return mountList(context, {
    titleKey: "views.banList",
    path: "/api/v1/admin/bans",
    columns: [
      { key: "username", labelKey: "table.bannedUser" },
      { key: "ipAddress", labelKey: "table.bannedAddress" },
      { key: "bannedAtUtc", labelKey: "table.bannedAt" },
      { key: "expiresAtUtc", labelKey: "table.expiresAt" },
      { key: "reason", labelKey: "table.reason" },
    ],
  });
}
