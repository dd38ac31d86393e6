// The account services among the settings: the mail relay (with a test of the values in
// the form), generated passwords, the earlier server's key login and the language of
// this page. Secrets (the relay password, the generated-password text, the key) are
// write-only: the server says only whether one is kept, and an empty field keeps it.
import { formSection } from "./form-section.js";

const settings = "/api/v1/admin/settings/";
const text = (name, labelKey) => ({ name, labelKey, kind: "text" });
const secret = (name, labelKey) => ({ name, labelKey, kind: "password" });
const kept = (name, labelKey) => ({ name, labelKey, kind: "readonly", sent: false });

const smtpResults = {
  success: "settings.smtp.resultSuccess",
  incomplete: "settings.smtp.resultIncomplete",
  unreachable: "settings.smtp.resultUnreachable",
  authentication_rejected: "settings.smtp.resultAuthenticationRejected",
  refused: "settings.smtp.resultRefused",
};

// Tries the relay with the values in the form (nothing is stored).
async function testRelay(context, body) {
  const { t, api } = context;
  const response = await api.request(settings + "smtp/test", { method: "POST", body });
  if (!response.ok) {
    return { text: api.failureText(response.status, await api.errorCodeOf(response)), error: true };
  }
  const { result } = await response.json();
  return { text: t(smtpResults[result] ?? "settings.smtp.resultUnreachable"), error: result !== "success" };
}

export const smtp = formSection({
  id: "smtp",
  titleKey: "settings.section.smtp",
  path: settings + "smtp",
  fields: [
    text("host", "settings.smtp.host"),
    { name: "port", labelKey: "settings.smtp.port", kind: "number" },
    {
      name: "transportSecurity",
      labelKey: "settings.smtp.transportSecurity",
      kind: "select",
      options: [
        ["STARTTLS", "settings.smtp.starttls"],
        ["implicit TLS", "settings.smtp.implicitTls"],
        ["none", "settings.smtp.noSecurity"],
      ],
    },
    {
      name: "authMode",
      labelKey: "settings.smtp.authMode",
      kind: "select",
      options: [
        ["username/password", "settings.smtp.usernamePassword"],
        ["none", "settings.smtp.noAuthentication"],
      ],
    },
    text("username", "settings.smtp.username"),
    secret("password", "settings.smtp.password"),
    kept("passwordConfigured", "settings.smtp.passwordConfigured"),
    text("senderAddress", "settings.smtp.senderAddress"),
  ],
  actions: [{ name: "test", labelKey: "settings.smtp.test", run: testRelay }],
});

// A feature switched on with a secret it needs: a section of the switch, the write-only
// secret and whether one is kept, each field given as [name, labelKey].
const switchWithSecret = (id, titleKey, [switchName, switchKey], [secretName, secretKey], [keptName, keptKey]) =>
  formSection({
    id,
    titleKey,
    path: settings + id,
    fields: [{ name: switchName, labelKey: switchKey, kind: "switch" }, secret(secretName, secretKey), kept(keptName, keptKey)],
  });

export const generatedPassword = switchWithSecret("generated-password", "settings.section.generatedPassword",
  ["enabled", "settings.generatedPassword.enabled"],
  ["secret", "settings.generatedPassword.secret"],
  ["secretConfigured", "settings.generatedPassword.secretConfigured"]);

export const vantrelCompat = switchWithSecret("vantrel-compat", "settings.section.vantrelCompat",
  ["tarnidLoginEnabled", "settings.vantrelCompat.tarnidLoginEnabled"],
  ["tarnidKey", "settings.vantrelCompat.tarnidKey"],
  ["tarnidKeyConfigured", "settings.vantrelCompat.tarnidKeyConfigured"]);

// The languages the server offers (its own two and its language files), by their names.
const localeChoice = {
  name: "locale",
  labelKey: "settings.uiLocale.locale",
  kind: "custom",
  build: ({ h, t, locales, localeNames }) => {
    const input = h(
      "select",
      { name: "locale" },
      ...locales.map((code) => h("option", { value: code, text: localeNames[code] ?? code })),
    );
    return {
      node: h("label", { text: t("settings.uiLocale.locale") }, input),
      show: (value) => {
        input.value = value;
      },
      value: () => input.value,
    };
  },
};

// A saved language is the page's at once: it starts over in it.
export const uiLocale = formSection({
  id: "ui-locale",
  titleKey: "settings.section.uiLocale",
  path: "/api/v1/settings/ui-locale",
  fields: [localeChoice],
  saved: (context) => context.restart(),
});
