// The dynamic DNS provider link: its state (account, host names kept up to date, the
// last update and its result, a pending device registration, IPv6), and what an
// administrator does with it: link an account (checked with the provider first) or ask
// the provider for a new one by mail, choose the host names the server keeps up to date
// from the account's hosts, create a host after asking whether its name is free, switch
// the IPv6 registration, push an update at once, and unlink the account. After each
// change the section is read again.
//
// A host change makes the new primary host name the server's own name; the running
// server keeps the name it started with, so the page says when the name changed and
// that clients and linked servers get it at the next start. Unlinking says when the
// provider may still publish the server's IPv6 address for the account's hosts.
import { facts } from "../dom.js";
import { readIntoSection } from "./section-steps.js";
import { dateTime } from "../readable.js";

const base = "/api/v1/admin/skerrow";

// The link's state as rows of the facts list, times as a person reads them.
export function stateRows(texts, status) {
  const { t, locale } = texts;
  const when = (record) => (record ? { ...record, at: dateTime(locale, record.at) } : null);
  const account = status.account?.email ?? null;
  const registration = status.registration;
  return [
    ["settings.dynamicDns.account", account ?? t("settings.dynamicDns.notLinked")],
    ["settings.dynamicDns.primary", status.primary],
    ["settings.dynamicDns.hosts", (status.hosts ?? []).map((host) => host.fqdn).join(", ")],
    [
      "settings.dynamicDns.lastSuccess",
      status.lastSuccess ? t("settings.dynamicDns.successAt", when(status.lastSuccess)) : null,
    ],
    ["settings.dynamicDns.lastResult", status.lastResult ? t("settings.dynamicDns.resultAt", when(status.lastResult)) : null],
    ["settings.dynamicDns.halted", status.halted],
    [
      "settings.dynamicDns.registration",
      registration
        ? t("settings.dynamicDns.registrationPending", { ...registration, expiresAt: dateTime(locale, registration.expiresAt) })
        : status.registrationOutcome ?? null,
    ],
    ["settings.dynamicDns.ipv6", status.ipv6?.register ? t("settings.yes") : t("settings.no")],
  ];
}

// What the page tells after a host change (`answer` the server's host answer), the
// server name as stored before the change (null when it could not be read).
export function hostChangeText(t, doneKey, answer, nameBefore) {
  const told = [t(doneKey)];
  const primary = typeof answer?.primary === "string" ? answer.primary : null;
  if (primary !== null && answer.serverNameSaved === false) {
    told.push(t("settings.dynamicDns.serverNameKept", { fqdn: primary }));
  } else if (primary !== null && answer.serverNameSaved === true && primary !== nameBefore) {
    told.push(t("settings.dynamicDns.serverNameNow", { fqdn: primary }), t("settings.serverName.nextStart"));
  }
  return told.join(" ");
}

// What the page tells after unlinking (`answer` the server's answer).
export function unlinkText(t, answer) {
  const told = [t("settings.dynamicDns.unlinked")];
  if (answer?.aaaaMayRemain === true) {
    told.push(t("settings.dynamicDns.aaaaMayRemain"));
  }
  return told.join(" ");
}

export const dynamicDns = {
  id: "dynamic-dns",
  titleKey: "settings.section.dynamicDns",
  async mount(context) {
    const { h, t, root, api } = context;
    const { status, say, loaded: state } = await readIntoSection(context, base);
    if (state === null) {
      return;
    }
    const linked = state.account !== null && state.account !== undefined;

    // One change; shows the section again, when it went through, with the text of `done`:
    // a text key, or a function of the answer giving the text (null: the section stays).
    const change = async (method, path, body, done) => {
      say("");
      try {
        const response = await api.request(base + path, { method, body });
        if (!response.ok) {
          say(api.failureText(response.status, await api.errorCodeOf(response)), true);
          return null;
        }
        const answer = (await api.jsonOf(response)) ?? {};
        if (done !== null) {
          await context.reload(typeof done === "function" ? done(answer) : t(done));
        }
        return answer;
      } catch {
        say(t("management.errors.unreachable"), true);
        return null;
      }
    };
    const input = (name, type = "text") => h("input", { type, name, autocomplete: type === "password" ? "new-password" : "off" });
    const field = (labelKey, control) => h("label", { text: t(labelKey) }, control);
    const form = (className, headingKey, children, submitKey, submit) => {
      const node = h(
        "form",
        { class: `settings-form ${className}` },
        h("h3", { text: t(headingKey) }),
        ...children,
        h("button", { type: "submit", name: className, text: t(submitKey) }),
      );
      node.addEventListener("submit", (event) => {
        event.preventDefault();
        submit(node);
      });
      return node;
    };
    const value = (node, name) => node.elements.namedItem(name).value.trim();
    // A host change, told with what became of the server name.
    const hostChange = async (method, path, body, doneKey) => {
      let nameBefore = null;
      try {
        const read = await context.read("/api/v1/admin/settings/server-name");
        nameBefore = read.document?.serverName ?? null;
      } catch {
        // Unknown: a saved name is then told as new.
      }
      return change(method, path, body, (answer) => hostChangeText(t, doneKey, answer, nameBefore));
    };

    const parts = [facts(h, t, stateRows(context.texts, state))];
    if (!linked) {
      parts.push(
        form(
          "skerrow-account",
          "settings.dynamicDns.linkHeading",
          [field("settings.dynamicDns.email", input("email", "email")),
            field("settings.dynamicDns.password", input("password", "password"))],
          "settings.dynamicDns.link",
          (node) =>
            change("PUT", "/account", { email: value(node, "email"), password: node.elements.namedItem("password").value },
              "settings.dynamicDns.linked"),
        ),
        form(
          "skerrow-registration",
          "settings.dynamicDns.registerHeading",
          [field("settings.dynamicDns.email", input("registrationEmail", "email")),
            h("p", { class: "hint", text: t("settings.dynamicDns.registerHint") })],
          "settings.dynamicDns.register",
          (node) =>
            change("POST", "/registration", { email: value(node, "registrationEmail"), locale: context.texts.locale },
              "settings.dynamicDns.registrationSent"),
        ),
      );
      if (state.registration || state.registrationOutcome) {
        parts.push(h("button", {
          type: "button",
          name: "cancel-registration",
          text: t("settings.dynamicDns.cancelRegistration"),
          onclick: () => change("DELETE", "/registration", undefined, "settings.dynamicDns.registrationCancelled"),
        }));
      }
      root.replaceChildren(...parts, status);
      return;
    }

    // The account's hosts, each offered to be kept up to date.
    const hostList = h("div", { class: "skerrow-hosts" }, h("p", { class: "note", text: t("dashboard.waiting") }));
    const served = new Set((state.hosts ?? []).map((host) => host.fqdn));
    const showHosts = async () => {
      try {
        const response = await api.request(`${base}/hosts`);
        if (!response.ok) {
          hostList.replaceChildren(h("p", { class: "error", text: api.failureText(response.status, await api.errorCodeOf(response)) }));
          return;
        }
        const list = await response.json();
        const boxes = list.hosts.map((host) =>
          h("label", { class: "switch" },
            h("input", { type: "checkbox", name: "serve", value: host.fqdn, checked: served.has(host.fqdn) }),
            t("settings.dynamicDns.hostLine", { fqdn: host.fqdn, ipv4: host.ipv4 ?? "—", status: host.status })),
        );
        hostList.replaceChildren(
          h("p", { class: "note", text: t("settings.dynamicDns.hostLimit", { count: list.hosts.length, limit: list.limit }) }),
          form("skerrow-serve", "settings.dynamicDns.serveHeading", boxes, "settings.dynamicDns.serve", (node) =>
            hostChange("PUT", "/host", {
              fqdns: [...node.querySelectorAll("input[name=serve]:checked")].map((box) => box.value),
            }, "settings.dynamicDns.served")),
        );
      } catch {
        hostList.replaceChildren(h("p", { class: "error", text: t("management.errors.unreachable") }));
      }
    };

    // A new host: its label under one of the provider's domains.
    const domain = h("select", { name: "domain" });
    const availability = h("p", { class: "note", role: "status" });
    const create = form(
      "skerrow-create",
      "settings.dynamicDns.createHeading",
      [field("settings.dynamicDns.hostname", input("hostname")), field("settings.dynamicDns.domain", domain), availability,
        h("button", {
          type: "button",
          name: "check-availability",
          text: t("settings.dynamicDns.checkAvailability"),
          onclick: async () => {
            const query = new URLSearchParams({ name: value(create, "hostname"), domain: domain.value });
            const answer = await change("GET", `/availability?${query}`, undefined, null);
            if (answer !== null) {
              availability.textContent = answer.available
                ? t("settings.dynamicDns.available")
                : t("settings.dynamicDns.taken", { reason: answer.reason ?? "—" });
            }
          },
        })],
      "settings.dynamicDns.create",
      (node) =>
        hostChange("POST", "/hosts", { hostname: value(node, "hostname"), domain: domain.value }, "settings.dynamicDns.created"),
    );
    const loadDomains = async () => {
      try {
        const response = await api.request(`${base}/domains`);
        if (response.ok) {
          const list = await response.json();
          domain.replaceChildren(...list.domains.map((name) => h("option", { value: name, text: name })));
        }
      } catch {
        // The create form says so when it is used.
      }
    };

    const ipv6 = h("input", { type: "checkbox", name: "registerIpv6", checked: state.ipv6?.register === true });
    parts.push(
      h(
        "div",
        { class: "actions" },
        h("button", {
          type: "button",
          name: "update-now",
          text: t("settings.dynamicDns.updateNow"),
          onclick: () => change("POST", "/update", undefined, "settings.dynamicDns.updated"),
        }),
        h("button", {
          type: "button",
          name: "unlink",
          class: "danger",
          text: t("settings.dynamicDns.unlink"),
          onclick: async () => {
            const confirmed = await context.confirm({
              heading: t("settings.dynamicDns.unlinkHeading", { email: state.account.email }),
              detail: t("settings.dynamicDns.unlinkDetail"),
              confirm: t("settings.dynamicDns.unlink"),
            });
            if (confirmed) {
              await change("DELETE", "/account", undefined, (answer) => unlinkText(t, answer));
            }
          },
        }),
      ),
      hostList,
      create,
      form("skerrow-ipv6", "settings.dynamicDns.ipv6Heading",
        [h("label", { class: "switch" }, ipv6, t("settings.dynamicDns.registerIpv6"))],
        "settings.save",
        () => change("PUT", "/ipv6", { registerIpv6: ipv6.checked }, "settings.saved")),
    );
    root.replaceChildren(...parts, status);
    await Promise.all([showHosts(), loadDomains()]);
  },
};
