// The configured linked servers with their live state, as far as the server knows it,
// and a button on each row that closes its link. Bundled apart from the shell;
// everything it needs comes in the mount context.
import { mountList } from "../src/lists/list-view.js";
import { sendChange } from "../src/lists/requests.js";

export function mount(context) {
  const { h, t } = context;

  const disconnect = async (row, tools) => {
    const confirmed = await context.confirm({
      heading: t("management.link.disconnectHeading", { hostname: row.hostname }),
      detail: t("management.link.disconnectDetail"),
      confirm: t("management.link.disconnect"),
    });
    if (!confirmed) {
      return;
    }
    const response = await sendChange(context, tools, "/api/v1/admin/linked-servers/disconnect", {
      method: "POST",
      body: { hostname: row.hostname, port: row.port },
    });
    if (!response) {
      return;
    }
    await tools.reload();
    tools.say(t("management.link.disconnected", { hostname: row.hostname }));
  };

  return mountList(context, {
    titleKey: "views.linkServers",
    path: "/api/v1/admin/linked-servers",
    actions: (row, tools) => [
      h("button", { type: "button", name: "disconnect", text: t("management.link.disconnect"),
        onclick: () => disconnect(row, tools) }),
    ],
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
