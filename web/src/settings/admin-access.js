// Who may reach the administration: the exposure, whether a password is needed, and
// the administrator's credential. The server never sends the credential back, so the
// password field always starts empty and an empty field keeps the stored password.
// This document has no revision: the last write wins.
import { readIntoSection, saveOnSubmit } from "./section-steps.js";

export const id = "admin-access";
export const titleKey = "settings.section.adminAccess";

const path = "/api/v1/admin/settings/admin-access";
const exposures = [
  ["loopback", "settings.adminAccess.exposureLoopback"],
  ["lan", "settings.adminAccess.exposureLan"],
  ["external", "settings.adminAccess.exposureExternal"],
];

export async function mount(context) {
  const { h, t, root } = context;
  const { status, say, loaded } = await readIntoSection(context, path);
  if (loaded === null) {
    return;
  }

  const exposure = h(
    "select",
    { name: "exposure" },
    ...exposures.map(([value, key]) => h("option", { value, text: t(key) })),
  );
  const required = h("input", { type: "checkbox", name: "passwordEnabled" });
  const username = h("input", { type: "text", name: "username", autocomplete: "username" });
  const password = h("input", { type: "password", name: "new-password", autocomplete: "new-password" });
  const note = h("p", { class: "note" });
  const save = h("button", { type: "submit", text: t("settings.save") });
  const form = h(
    "form",
    { class: "settings-form" },
    h("label", { text: t("settings.adminAccess.exposure") }, exposure),
    h("label", { class: "switch" }, required, t("settings.adminAccess.passwordEnabled")),
    h("label", { text: t("settings.adminAccess.username") }, username),
    h("label", { text: t("settings.adminAccess.password") }, password),
    h("p", { class: "hint", text: t("settings.adminAccess.keepHint") }),
    note,
    status,
    save,
  );
  root.replaceChildren(form);

  const show = (state) => {
    exposure.value = state.exposure;
    required.checked = state.passwordConfigured;
    note.textContent = state.restartRequired ? t("settings.adminAccess.restartRequired") : "";
  };
  show(loaded);

  saveOnSubmit(context, form, save, say, async () => {
    const response = await context.api.request(path, {
      method: "PUT",
      body: {
        exposure: exposure.value,
        passwordEnabled: required.checked,
        username: username.value,
        password: password.value,
      },
    });
    if (!response.ok) {
      say(context.api.failureText(response.status, await context.api.errorCodeOf(response)), true);
      return;
    }
    password.value = "";
    show(await response.json());
    say(t("settings.saved"));
    // A credential set or replaced ends the password-free access or this session.
    await context.refreshSession();
  });
}
