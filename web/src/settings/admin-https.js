// Administration over HTTPS: the certificates the dynamic DNS provider issues for the
// linked account's host names. Shows the linked name, the switch, how remote clients
// are served, each host's certificate end, provider state and last result, the next
// check and the request quota; "Check now" and "Request certificates" ask the provider
// at once. Every answer is the same status document, so each one redraws the section.
// A manual request inside the server's cooldown is told with a countdown.
import { statusLine } from "../dom.js";
import { dateTime } from "../readable.js";

export const id = "admin-https";
export const titleKey = "settings.section.adminHttps";

const path = "/api/v1/admin/admin-https";

export async function mount(context) {
  const { h, t, root } = context;
  const { node: status, say } = statusLine(h);
  const summary = h("dl", { class: "admin-https" });
  const note = h("p", { class: "note" });
  const hosts = h("tbody");
  const table = h(
    "table",
    { class: "admin-https-hosts" },
    h(
      "thead",
      {},
      h(
        "tr",
        {},
        ...["settings.adminHttps.host", "settings.adminHttps.certificateEnd",
            "settings.adminHttps.providerState", "settings.adminHttps.lastResult"].map((key) =>
          h("th", { text: t(key) }),
        ),
      ),
    ),
    hosts,
  );
  const enabled = h("input", { type: "checkbox", name: "enabled" });
  const check = h("button", { type: "button", name: "check", text: t("settings.adminHttps.check") });
  const apply = h("button", { type: "button", name: "apply", text: t("settings.adminHttps.apply") });
  root.replaceChildren(
    summary,
    h("label", {}, enabled, " ", t("settings.adminHttps.enabled")),
    note,
    table,
    h("div", { class: "actions" }, check, apply),
    status,
  );

  let countdown = null;
  const stopCountdown = () => {
    if (countdown !== null) {
      clearInterval(countdown);
      countdown = null;
    }
  };
  // The server asked to wait `seconds` before the next manual request.
  const startCountdown = (seconds) => {
    stopCountdown();
    let left = seconds;
    const tell = () => say(t("settings.adminHttps.tooSoon", { seconds: left }), true);
    tell();
    countdown = setInterval(() => {
      left -= 1;
      if (left <= 0) {
        stopCountdown();
        say("");
        return;
      }
      tell();
    }, 1000);
  };

  const row = (term, value) => [h("dt", { text: t(term) }), h("dd", { "data-field": term.split(".").pop(), text: value })];
  const shown = (value) => value ?? t("settings.adminHttps.none");
  const at = (value) => (value === null || value === undefined ? value : dateTime(context.texts.locale, value));

  const draw = (view) => {
    summary.replaceChildren(
      ...row("settings.adminHttps.linked", view.linked ? view.fqdn : t("settings.adminHttps.notLinked")),
      ...row("settings.adminHttps.serving", t(`settings.adminHttps.serving.${view.serving}`)),
      ...row("settings.adminHttps.nextCheck", shown(at(view.nextCheckAt))),
      ...row("settings.adminHttps.applyNotBefore", shown(at(view.applyNotBefore))),
      ...row(
        "settings.adminHttps.quota",
        t("settings.adminHttps.quotaText", {
          recent: view.quota.recent,
          limit: view.quota.limit,
          days: view.quota.windowDays,
          required: view.quota.required,
        }),
      ),
    );
    summary.dataset.linked = view.linked ? "linked" : "not-linked";
    summary.dataset.serving = view.serving;
    enabled.checked = view.enabled;
    enabled.disabled = !view.linked && !view.enabled;
    check.disabled = !view.enabled;
    apply.disabled = !view.enabled;
    // Under external exposure remote clients get nothing until HTTPS serves.
    note.textContent =
      view.serving === "https" || view.serving === "not_external" ? "" : t("settings.adminHttps.remoteRefused");
    hosts.replaceChildren(
      ...view.hosts.map((host) =>
        h(
          "tr",
          { "data-host": host.host },
          h("td", { text: host.primary ? t("settings.adminHttps.primaryHost", { host: host.host }) : host.host }),
          h("td", { text: shown(at(host.certificate?.notAfter)) }),
          h("td", {
            text: host.remote
              ? host.remote.error
                ? `${host.remote.status} (${host.remote.error})`
                : host.remote.status
              : t("settings.adminHttps.none"),
          }),
          h("td", { text: shown(host.lastResult?.code) }),
        ),
      ),
    );
  };

  // Sends one request and redraws from its answer; a refusal is told in the status line.
  const send = async (method, target, body) => {
    let response;
    try {
      response = await context.api.request(target, { method, body });
    } catch {
      say(t("management.errors.unreachable"), true);
      return;
    }
    const document = await context.api.jsonOf(response);
    if (response.ok && document !== null) {
      stopCountdown();
      draw(document);
      say(document.lastResult ? t("settings.adminHttps.result", { code: document.lastResult.code }) : "");
      return;
    }
    if (response.status === 429 && typeof document?.retryAfter === "number") {
      startCountdown(document.retryAfter);
      return;
    }
    const code = typeof document?.error === "string" ? document.error : null;
    say(context.api.failureText(response.status, code), true);
  };

  const read = await context.read(path);
  if (read.failure !== undefined) {
    say(read.failure, true);
    return stopCountdown;
  }
  draw(read.document);
  enabled.addEventListener("change", () => send("PUT", path, { enabled: enabled.checked }));
  check.addEventListener("click", () => send("POST", `${path}/check`));
  apply.addEventListener("click", () => send("POST", `${path}/apply`));
  return stopCountdown;
}
