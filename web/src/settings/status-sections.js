// Settings sections that only show: the backup storage status and the OpenNap TLS
// certificate. Their values change through other routes; these sections read and show
// them.
import { facts } from "../dom.js";

const settings = "/api/v1/admin/settings/";

async function readOrSay(context, path) {
  const read = await context.read(path);
  if (read.failure !== undefined) {
    context.root.replaceChildren(context.h("p", { role: "status", class: "error", text: read.failure }));
    return null;
  }
  return read.document;
}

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
