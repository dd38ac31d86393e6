// Settings sections that only show: the server name with a check of where it leads, the
// backup storage status and the OpenNap TLS certificate. Their values change through
// other routes; these sections read and show them.

const settings = "/api/v1/admin/settings/";

// Rows of [labelKey, value] as a definition list; a null value shows as a dash.
function facts(h, t, rows) {
  return h(
    "dl",
    { class: "facts" },
    ...rows.flatMap(([key, value]) => [
      h("dt", { text: t(key) }),
      h("dd", { text: value === null || value === undefined || value === "" ? "—" : String(value) }),
    ]),
  );
}

async function readOrSay(context, path) {
  const read = await context.read(path);
  if (read.failure !== undefined) {
    context.root.replaceChildren(context.h("p", { role: "status", class: "error", text: read.failure }));
    return null;
  }
  return read.document;
}

const ipv4Verdicts = {
  match: "settings.serverNameCheck.match",
  mismatch: "settings.serverNameCheck.mismatch",
  private: "settings.serverNameCheck.private",
  unresolved: "settings.serverNameCheck.unresolved",
  external_unknown: "settings.serverNameCheck.externalUnknown",
};
const ipv6Verdicts = {
  match: "settings.serverNameCheck.match",
  mismatch: "settings.serverNameCheck.mismatch",
  no_aaaa: "settings.serverNameCheck.noAaaa",
  stale: "settings.serverNameCheck.stale",
};

export const serverName = {
  id: "server-name",
  titleKey: "settings.section.serverName",
  async mount(context) {
    const { h, t, root } = context;
    const names = await readOrSay(context, settings + "server-name");
    if (names === null) {
      return;
    }
    const panel = h("div", { class: "check" });
    const check = h("button", { type: "button", name: "check", text: t("settings.serverNameCheck.run") });
    check.addEventListener("click", async () => {
      check.disabled = true;
      try {
        const read = await context.read("/api/v1/admin/server-name-check");
        if (read.failure !== undefined) {
          panel.replaceChildren(h("p", { role: "status", class: "error", text: read.failure }));
          return;
        }
        const result = read.document;
        const rows = [
          ["settings.serverNameCheck.ipv4", t(ipv4Verdicts[result.verdict] ?? "settings.serverNameCheck.unresolved")],
          ["settings.serverNameCheck.resolved", result.resolved.join(", ")],
          ["settings.serverNameCheck.external", result.external],
          ["settings.serverNameCheck.externalFixed", t(result.externalFixed ? "settings.yes" : "settings.no")],
        ];
        if (result.ipv6 === null) {
          rows.push(["settings.serverNameCheck.ipv6", t("settings.serverNameCheck.ipv6Unknown")]);
        } else {
          rows.push(
            ["settings.serverNameCheck.ipv6", t(ipv6Verdicts[result.ipv6.verdict] ?? "settings.serverNameCheck.stale")],
            ["settings.serverNameCheck.resolved6", result.ipv6.resolved.join(", ")],
            ["settings.serverNameCheck.local6", result.ipv6.local],
          );
        }
        panel.replaceChildren(facts(h, t, rows));
      } catch {
        panel.replaceChildren(h("p", { role: "status", class: "error", text: t("management.errors.unreachable") }));
      } finally {
        check.disabled = false;
      }
    });
    root.replaceChildren(
      facts(h, t, [
        ["settings.serverName.serverName", names.serverName],
        ["settings.serverName.displayName", names.displayName],
      ]),
      h("div", { class: "actions" }, check),
      panel,
    );
  },
};

export const backupStatus = {
  id: "vwb-backup-status",
  titleKey: "settings.section.backupStatus",
  async mount(context) {
    const { h, t, root } = context;
    const status = await readOrSay(context, settings + "vwb-backup/status");
    if (status === null) {
      return;
    }
    const states = {
      disabled: "settings.backupStatus.disabled",
      unavailable: "settings.backupStatus.unavailable",
      ready: "settings.backupStatus.ready",
    };
    root.replaceChildren(
      facts(h, t, [
        ["settings.backupStatus.state", t(states[status.state] ?? "settings.backupStatus.unavailable")],
        ["settings.backupStatus.errorId", status.errorId],
        ["settings.backupStatus.serverStorageErrorId", status.serverStorageErrorId],
        ["settings.backupStatus.reservedBytes", status.serverStorageReservedBytes],
        ["settings.backupStatus.usedBytes", status.serverStorageUsedBytes],
        ["settings.backupStatus.maxBytes", status.serverStorageMaxBytes],
      ]),
    );
  },
};

export const tlsCertificate = {
  id: "open-nap-tls-certificate",
  titleKey: "settings.section.tlsCertificate",
  async mount(context) {
    const { h, t, root } = context;
    const view = await readOrSay(context, settings + "open-nap-tls/certificate");
    if (view === null) {
      return;
    }
    const states = {
      ready: "settings.tlsCertificate.ready",
      not_ready: "settings.tlsCertificate.notReady",
      disabled: "settings.tlsCertificate.disabled",
    };
    const kinds = { skerrow: "settings.tlsCertificate.skerrow", self_signed: "settings.tlsCertificate.selfSigned" };
    const certificate = view.certificate;
    root.replaceChildren(
      facts(h, t, [
        ["settings.tlsCertificate.state", t(states[view.state] ?? "settings.tlsCertificate.notReady")],
        ["settings.tlsCertificate.kind", certificate ? t(kinds[certificate.kind] ?? "settings.tlsCertificate.selfSigned") : null],
        ["settings.tlsCertificate.fingerprint", certificate?.fingerprint],
        ["settings.tlsCertificate.notAfter", certificate?.notAfter],
      ]),
    );
  },
};
