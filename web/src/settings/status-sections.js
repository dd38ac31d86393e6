// What the settings pages show beside their forms: the backup storage status (drawn
// above the backup settings form) and the OpenNap TLS certificate (a section of its own).
// Their values change through other routes; these read and show them.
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

// The backup exchange's state, above its settings form and read again after each save.
// The registry database is opened once, the first time the exchange is switched on; an
// open that failed is tried again only when the server next starts, so a save that
// leaves the state "unavailable" with an error says so.
export function backupStatusRows(status) {
  const states = {
    disabled: "settings.backupStatus.disabled",
    unavailable: "settings.backupStatus.unavailable",
    ready: "settings.backupStatus.ready",
  };
  return [
    ["settings.backupStatus.state", states[status.state] ?? "settings.backupStatus.unavailable"],
    ["settings.backupStatus.errorId", status.errorId],
    ["settings.backupStatus.serverStorageErrorId", status.serverStorageErrorId],
    ["settings.backupStatus.reservedBytes", status.serverStorageReservedBytes],
    ["settings.backupStatus.usedBytes", status.serverStorageUsedBytes],
    ["settings.backupStatus.maxBytes", status.serverStorageMaxBytes],
  ];
}

// The note under the state: the text key, or null when the state needs none.
export function backupStatusNote(status) {
  const failed = status.state === "unavailable" && typeof status.errorId === "string" && status.errorId !== "";
  return failed ? "settings.backupStatus.retryAtStart" : null;
}

export const backupStatus = {
  titleKey: "settings.section.backupStatus",
  async draw(context, node) {
    const { h, t } = context;
    const read = await context.read(settings + "vwb-backup/status");
    if (read.failure !== undefined) {
      node.replaceChildren(h("p", { role: "status", class: "error", text: read.failure }));
      return;
    }
    const status = read.document;
    const rows = backupStatusRows(status).map(([key, value], index) => [key, index === 0 ? t(value) : value]);
    const note = backupStatusNote(status);
    node.replaceChildren(facts(h, t, rows), ...(note === null ? [] : [h("p", { class: "note", text: t(note) })]));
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
