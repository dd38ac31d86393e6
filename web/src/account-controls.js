// A registered account's recovery address, a temporary password mailed to it, and its
// password, in a modal <dialog> opened from the account's row. The address is read as
// the dialog opens (a failed read is said in it); the password is never shown, and an
// empty one clears it.
import { closerOf } from "./dialog.js";
import { h } from "./dom.js";

const reissueTexts = {
  issued: "management.account.reissueIssued",
  unknown_target: "management.account.reissueUnknownTarget",
  not_permitted: "management.account.reissueNotPermitted",
  no_address: "management.account.reissueNoAddress",
  smtp_unconfigured: "management.account.reissueSmtpUnconfigured",
  send_failed: "management.account.reissueSendFailed",
  not_committed: "management.account.reissueNotCommitted",
};
const passwordTexts = {
  invalid_password: "management.account.passwordInvalid",
  unknown_user: "management.account.passwordUnknownUser",
  not_permitted: "management.account.passwordNotPermitted",
};

// Opens the dialog for `row` ({id, username}) over the page.
export async function openAccountControls(context, row) {
  const { t, api } = context;
  const base = `/api/v1/admin/users/${row.id}`;
  const status = h("p", { role: "status" });
  const say = (text, error = false) => {
    status.className = error ? "error" : "";
    status.textContent = text;
  };
  const address = h("input", { type: "email", name: "recovery-address", autocomplete: "off" });
  const password = h("input", { type: "password", name: "account-password", autocomplete: "new-password" });

  // Sends one request; the JSON answer when it went through, else null (said).
  const send = async (path, options) => {
    try {
      const response = await api.request(base + path, options);
      const answer = await api.jsonOf(response);
      if (answer !== null && typeof answer.result === "string") {
        return { status: response.status, result: answer.result };
      }
      if (!response.ok) {
        say(api.failureText(response.status, answer?.error ?? null), true);
        return null;
      }
      return { status: response.status, answer };
    } catch {
      say(t("management.errors.unreachable"), true);
      return null;
    }
  };
  const button = (name, key, onclick, danger = false) =>
    h("button", { type: "button", name, class: danger ? "danger" : null, text: t(key), onclick });

  const dialog = h(
    "dialog",
    { class: "account", "aria-labelledby": "account-heading" },
    h("h2", { id: "account-heading", text: t("management.account.heading", { username: row.username }) }),
    h("label", { text: t("management.account.recoveryAddress") }, address),
    h(
      "div",
      { class: "actions" },
      button("save-recovery", "management.account.saveAddress", async () => {
        const done = await send("/recovery-email", { method: "PUT", body: { address: address.value } });
        if (done) {
          address.value = done.answer.address;
          say(t("management.account.addressSaved"));
        }
      }),
      button("remove-recovery", "management.account.removeAddress", async () => {
        if (await send("/recovery-email", { method: "DELETE" })) {
          address.value = "";
          say(t("management.account.addressRemoved"));
        }
      }),
      button("mail-password", "management.account.mailPassword", async () => {
        const done = await send("/password-reissue", { method: "POST" });
        if (done) {
          say(t(reissueTexts[done.result] ?? "management.account.reissueSendFailed"), done.result !== "issued");
        }
      }),
    ),
    h("label", { text: t("management.account.password") }, password),
    h("p", { class: "hint", text: t("management.account.passwordHint") }),
    h(
      "div",
      { class: "actions" },
      button("set-password", "management.account.setPassword", async () => {
        const cleared = password.value === "";
        const done = await send("/password", { method: "PUT", body: { password: password.value } });
        if (done) {
          password.value = "";
          if (done.result === "ok") {
            say(t(cleared ? "management.account.passwordCleared" : "management.account.passwordSet"));
          } else {
            say(t(passwordTexts[done.result] ?? "management.account.passwordInvalid"), true);
          }
        }
      }),
      button("close", "management.account.close", () => finish()),
    ),
    status,
  );
  const finish = closerOf(dialog);
  // Read before the dialog shows, so nothing typed is overwritten.
  const read = await send("/recovery-email", {});
  if (read) {
    address.value = read.answer.address ?? "";
  }
  document.body.append(dialog);
  dialog.showModal();
}
