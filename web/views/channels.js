// The channels of the server, live and registered. Bundled apart from the shell;
// everything it needs comes in the mount context.
import { mountList } from "../src/lists/list-view.js";

export function mount(context) {
  return mountList(context, {
    titleKey: "views.channels",
    path: "/api/v1/admin/channels",
    columns: [
      { key: "name", labelKey: "table.channel" },
      { key: "memberCount", labelKey: "table.members", format: "number" },
      { key: "capacity", labelKey: "table.capacity", format: "number" },
      { key: "requiredLevelName", labelKey: "table.requiredLevel" },
      { key: "registered", labelKey: "table.registered", format: "yesNo", value: (row) => row.state.registered },
      { key: "private", labelKey: "table.private", format: "yesNo" },
      { key: "topic", labelKey: "table.topic" },
    ],
  });
}
