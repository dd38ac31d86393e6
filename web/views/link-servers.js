// The configured linked servers with their live state, as far as the server knows it.
// Bundled apart from the shell; everything it needs comes in the mount context.
import { mountList } from "../src/lists/list-view.js";

export function mount(context) {
  return mountList(context, {
    titleKey: "views.linkServers",
    path: "/api/v1/admin/linked-servers",
    columns: [
      { key: "hostname", labelKey: "table.hostname" },
      { key: "port", labelKey: "table.port" },
      { key: "state", labelKey: "table.state" },
      { key: "userCount", labelKey: "table.users", format: "number" },
      { key: "fileCount", labelKey: "table.files", format: "number" },
      { key: "enabled", labelKey: "table.enabled", format: "yesNo" },
      { key: "comment", labelKey: "table.comment" },
    ],
  });
}
