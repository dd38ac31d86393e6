// What three settings sections show above their forms: the update notice (the running
// version and a newer release when the update check found one), the protocol language
// template (the file to translate, and where translations go), and whether operator
// notices of refused unregistered logins can be sent.
import { facts } from "../dom.js";
import { drawRead } from "./status-above.js";

export const updateNotice = {
  titleKey: "settings.updateNotice.title",
  draw: (context, node) =>
    drawRead(context, node, "/api/v1/admin/update-notice", ({ h, t }, document) => {
      const release = document.available;
      if (release === null || release === undefined) {
        return h(
          "div",
          { class: "update-notice", "data-available": "no" },
          facts(h, t, [["settings.updateNotice.current", document.currentVersion]]),
          h("p", { class: "note", text: t("settings.updateNotice.none") }),
        );
      }
      return h(
        "div",
        { class: "update-notice", "data-available": "yes" },
        h("p", { class: "notice", role: "status", text: t("settings.updateNotice.available", { version: release.version }) }),
        facts(h, t, [
          ["settings.updateNotice.current", document.currentVersion],
          ["settings.updateNotice.version", release.version],
          ["settings.updateNotice.released", release.released],
          ["settings.updateNotice.sha256", release.sha256],
          ["settings.updateNotice.notes", release.notes],
        ]),
        // Only a web address is offered as a link; anything else shows as text.
        /^https?:\/\//i.test(release.url ?? "")
          ? h("p", {}, h("a", { href: release.url, rel: "noreferrer", target: "_blank", text: t("settings.updateNotice.download") }))
          : h("p", { text: release.url ?? "" }),
      );
    }),
};

export const languageTemplate = {
  titleKey: "settings.languageTemplate.title",
  draw: (context, node) =>
    drawRead(context, node, "/api/v1/admin/settings/protocol-language/template", ({ h, t }, document) => {
      const text = h("textarea", { name: "language-template", rows: 8, readonly: true });
      text.value = document.template;
      const link = h("a", {
        href: URL.createObjectURL(new Blob([document.template], { type: "text/plain;charset=utf-8" })),
        download: document.suggestedFileName,
        text: t("settings.languageTemplate.download", { file: document.suggestedFileName }),
      });
      return h(
        "div",
        { class: "language-template" },
        h("p", { text: t("settings.languageTemplate.how", { directory: document.directory }) }),
        h("p", {}, link),
        h("label", { text: t("settings.languageTemplate.text") }, text),
      );
    }),
};

export const auditWallop = {
  titleKey: "settings.auditWallop.title",
  draw: (context, node) =>
    drawRead(context, node, "/api/v1/status/unregistered-audit-wallop", ({ h, t }, document) =>
      h("p", {
        class: document.ready ? "audit-wallop" : "audit-wallop error",
        "data-ready": String(document.ready),
        text: document.ready
          ? t("settings.auditWallop.ready")
          : t("settings.auditWallop.notReady", { errorId: document.error_id ?? "—" }),
      }),
    ),
};
