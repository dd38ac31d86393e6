// The sign-in form, shown instead of the page while no administrator is admitted. The
// address stays the one asked for, so the page shows it once signed in. The stored page
// language is read only once signed in, so the form offers the other built-in language
// itself, labelled in that language (`languages`: [{code, name}], `switchTo(code)`).
import { failureText, signIn } from "./api.js";
import { h } from "./dom.js";

export function renderSignIn(root, texts, onSignedIn, { languages = [], switchTo = () => {} } = {}) {
  const { t } = texts;
  const field = (labelKey, type, name) => {
    const input = h("input", { type, name, autocomplete: name, required: true });
    return { input, label: h("label", { text: t(labelKey) }, input) };
  };
  const name = field("auth.username", "text", "username");
  const password = field("auth.password", "password", "current-password");
  const message = h("p", { class: "error", role: "alert" });
  const submit = h("button", { type: "submit", text: t("auth.submit") });
  const choice = languages.length === 0 ? null : h(
    "div",
    { class: "languages" },
    ...languages.map(({ code, name: label }) => h("button", {
      type: "button", name: "language", value: code, lang: code, text: label, onclick: () => switchTo(code),
    })),
  );
  const form = h(
    "form",
    { class: "sign-in" },
    choice,
    h("h1", { text: t("auth.title") }),
    name.label,
    password.label,
    message,
    submit,
  );
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    submit.disabled = true;
    message.textContent = "";
    try {
      const outcome = await signIn(name.input.value, password.input.value);
      if (outcome.session) {
        onSignedIn(outcome.session);
        return;
      }
      password.input.value = "";
      message.textContent = outcome.refused
        ? t("auth.refused")
        : failureText(texts, outcome.status, outcome.code);
    } catch {
      message.textContent = t("management.errors.unreachable");
    } finally {
      submit.disabled = false;
    }
  });
  root.replaceChildren(form);
  name.input.focus();
}
