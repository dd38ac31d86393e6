// Backups of the main database: the kept generations (newest first) with the retention
// period, a backup made now, and a restore from a listed generation or from a file.
// A restore is staged: the server keeps running on its current database and puts the
// chosen one in place at its next start, so both restores end by saying so. On a server
// with linked servers the restore's question also says what they do to a restored copy.
import { confirmDialog } from "../dialog.js";
import { dateTime } from "../readable.js";

export const id = "backup";
export const titleKey = "settings.section.backup";

const settingsPath = "/api/v1/admin/settings/backup";

export async function mount(context) {
  const { h, t, root, texts } = context;
  const status = h("p", { role: "status" });
  const say = (text, isError = false) => {
    status.className = isError ? "error" : "";
    status.textContent = text;
  };
  const retention = h("p", { class: "retention" });
  const list = h("tbody");
  const table = h(
    "table",
    { class: "generations" },
    h(
      "thead",
      {},
      h(
        "tr",
        {},
        h("th", { text: t("settings.backup.createdAt") }),
        h("th", { text: t("settings.backup.fileName") }),
        h("th", { text: t("settings.backup.size") }),
        h("th", { text: t("settings.backup.users") }),
        h("th", {}),
      ),
    ),
    list,
  );
  const empty = h("p", { class: "empty", text: t("settings.backup.none") });
  const backupNow = h("button", { type: "button", name: "backup-now", text: t("settings.backup.now") });
  const file = h("input", { type: "file", name: "restore-file", accept: ".sqlite" });
  const upload = h("button", { type: "button", name: "restore-file", text: t("settings.backup.restoreFile") });
  root.replaceChildren(
    retention,
    table,
    empty,
    h("div", { class: "actions" }, backupNow),
    h("label", { text: t("settings.backup.fileLabel") }, file),
    h("div", { class: "actions" }, upload),
    status,
  );
  const buttons = () => [backupNow, upload, ...list.querySelectorAll("button")];
  const busy = (on) => buttons().forEach((b) => (b.disabled = on));

  // A refused or unreachable request, told in the status line.
  const failed = async (response) =>
    say(context.api.failureText(response.status, await context.api.errorCodeOf(response)), true);

  const staged = async (response) => {
    if (!response.ok) {
      await failed(response);
      return;
    }
    const document = await context.api.jsonOf(response);
    // Staging first copies the current database (a main-pre-restore-… generation): the
    // list is read again to show it. Should that read fail, the restore is staged all
    // the same and the list stays as it was.
    const listed = await context.read(settingsPath);
    if (listed.document !== undefined) {
      show(listed.document);
    }
    say(t(document?.auditWarning ? "settings.backup.stagedAuditWarning" : "settings.backup.staged"));
  };

  // Whether this server has linked servers: they give a restored copy back their accounts
  // at the next link-up, which the restore's question says. Unknown counts as none.
  const hasLinkedServers = async () => {
    try {
      const response = await context.api.request("/api/v1/admin/linked-servers");
      const document = response.ok ? await context.api.jsonOf(response) : null;
      return (document?.totalCount ?? 0) > 0;
    } catch {
      return false;
    }
  };

  // Asks before a restore of `name`, then stages it with `send` (the request).
  const restore = async (name, send) => {
    const linked = await hasLinkedServers();
    const confirmed = await confirmDialog(texts, {
      heading: t("settings.backup.restoreHeading"),
      detail: t("settings.backup.restoreDetail", { file: name }),
      note: linked ? t("settings.backup.restoreLinked") : null,
      confirm: t("settings.backup.restore"),
    });
    if (!confirmed) {
      return;
    }
    busy(true);
    try {
      await staged(await send());
    } catch {
      say(t("management.errors.unreachable"), true);
    }
    busy(false);
  };

  const show = (document) => {
    retention.textContent = t("settings.backup.retention", { days: document.retentionDays });
    list.replaceChildren(
      ...document.generations.map((g) => {
        const button = h("button", { type: "button", name: "restore", text: t("settings.backup.restore") });
        button.addEventListener("click", () =>
          restore(g.fileName, () =>
            context.api.request("/api/v1/admin/restore/generation", {
              method: "POST",
              body: { fileName: g.fileName },
            }),
          ),
        );
        return h(
          "tr",
          { class: "generation" },
          h("td", { text: dateTime(context.texts.locale, g.createdAt) }),
          h("td", { text: g.fileName }),
          h("td", { text: String(g.sizeBytes) }),
          h("td", { text: g.registeredUsers === null ? "-" : String(g.registeredUsers) }),
          h("td", {}, button),
        );
      }),
    );
    table.hidden = document.generations.length === 0;
    empty.hidden = document.generations.length !== 0;
  };

  const read = await context.read(settingsPath);
  if (read.failure !== undefined) {
    say(read.failure, true);
    table.hidden = true;
    return;
  }
  show(read.document);

  backupNow.addEventListener("click", async () => {
    busy(true);
    try {
      const response = await context.api.request("/api/v1/admin/backup/run", { method: "POST" });
      if (response.ok) {
        show(await context.api.jsonOf(response));
        say(t("settings.backup.done"));
      } else {
        await failed(response);
      }
    } catch {
      say(t("management.errors.unreachable"), true);
    }
    busy(false);
  });

  upload.addEventListener("click", async () => {
    const chosen = file.files?.[0];
    if (chosen === undefined) {
      say(t("settings.backup.chooseFile"), true);
      return;
    }
    await restore(chosen.name, () =>
      context.api.request("/api/v1/admin/restore/file", { method: "PUT", raw: chosen }),
    );
  });
}
