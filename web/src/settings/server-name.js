// The server name and the display name, saved together, with a check of where the name
// leads. While the server keeps a dynamic DNS registration its name must be one of the
// registration's host names: the server refuses any other (409) and names them, and the
// section then offers them to choose from; a chosen one is saved at once. A new display
// name applies at once for clients and linked servers, and guild peers see it when they
// next connect (the guild hands a server's label over when a connection starts);
// clients, linked servers and guild peers get a new host name at the next start (the
// server keeps the one it started with, the name its peers know it by): the form says
// so, and a save that changed either says which. While a saved host name is not the one
// the server runs with (the section's document says restartRequired, when read and when
// saved) the section keeps saying that a restart applies it and offers the restart, after
// a reload and after further saves too, and the side bar shows both names.
import { facts } from "../dom.js";
import { readIntoSection, saveOnSubmit } from "./section-steps.js";
import { confirmServerAction, connectedUsers, restartKeys } from "./server-process.js";

export const id = "server-name";
export const titleKey = "settings.section.serverName";

const path = "/api/v1/admin/settings/server-name";

// The registration's hosts from a refused save ({failure, status, refusal}): {fqdn,
// hosts}, or null when the refusal is of another kind.
export function hostChoiceOf(written) {
  const refusal = written?.refusal;
  const linked = refusal?.error === "server_name_linked_to_skerrow" && Array.isArray(refusal.hosts);
  if (written?.status !== 409 || !linked) {
    return null;
  }
  return { fqdn: typeof refusal.fqdn === "string" ? refusal.fqdn : "", hosts: refusal.hosts.map(String) };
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

function checkRows(t, result) {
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
  return rows;
}

export async function mount(context) {
  const { h, t, root } = context;
  const { status, say, loaded } = await readIntoSection(context, path);
  if (loaded === null) {
    return;
  }
  const serverName = h("input", { type: "text", name: "serverName" });
  const displayName = h("input", { type: "text", name: "displayName" });
  const choice = h("div", { class: "host-choice", hidden: true });
  const save = h("button", { type: "submit", text: t("settings.save") });
  const restart = h("button", { type: "button", name: "restart", hidden: true, text: t("control.restart") });
  const form = h(
    "form",
    { class: "settings-form server-name" },
    h("label", { text: t("settings.serverName.serverName") }, serverName),
    h("label", { text: t("settings.serverName.displayName") }, displayName),
    h("p", { class: "note", text: t("settings.serverName.when") }),
    choice,
    status,
    save,
    restart,
  );
  let revision = loaded.revision;
  // The display name as last read or saved.
  let displayed = "";
  const show = (document) => {
    revision = document.revision;
    displayed = document.displayName ?? "";
    serverName.value = document.serverName ?? "";
    displayName.value = displayed;
  };
  show(loaded);
  // A host name saved earlier still waits for the restart.
  if (loaded.restartRequired === true) {
    restart.hidden = false;
    say(t("settings.serverName.nextStart"));
  }

  const offer = ({ fqdn, hosts }) => {
    choice.replaceChildren(
      h("p", { text: t("settings.serverName.linked", { fqdn }) }),
      h(
        "div",
        { class: "actions" },
        ...hosts.map((host) =>
          h("button", {
            type: "button",
            name: "use-host",
            "data-host": host,
            text: host,
            onclick: () => {
              serverName.value = host;
              form.requestSubmit();
            },
          }),
        ),
      ),
    );
    choice.hidden = false;
  };

  saveOnSubmit(context, form, save, say, async () => {
    const written = await context.write(path, revision, {
      serverName: serverName.value,
      displayName: displayName.value,
    });
    if (written.conflict) {
      return;
    }
    if (written.failure !== undefined) {
      const hosts = hostChoiceOf(written);
      if (hosts !== null) {
        offer(hosts);
      }
      say(written.failure, true);
      return;
    }
    choice.hidden = true;
    const displayedBefore = displayed;
    show(written.document);
    const pending = written.document.restartRequired === true;
    const redisplayed = displayed !== displayedBefore;
    restart.hidden = !pending;
    const told = [t("settings.saved")];
    if (redisplayed) {
      told.push(t("settings.serverName.displayNow"));
    }
    if (pending) {
      told.push(t("settings.serverName.nextStart"));
    }
    say(told.join(" "));
    context.serverNameChanged?.();
  });
  restart.addEventListener("click", async () => {
    const busy = (on) => {
      restart.disabled = on;
    };
    const failure = await confirmServerAction(context, "restart", () => connectedUsers(context), busy, restartKeys, () =>
      say(t("control.restartLate"), true),
    );
    if (failure !== null) {
      say(failure === "" ? t(restartKeys.doneKey) : failure, failure !== "");
    }
  });

  const panel = h("div", { class: "check" });
  const check = h("button", { type: "button", name: "check", text: t("settings.serverNameCheck.run") });
  check.addEventListener("click", async () => {
    check.disabled = true;
    try {
      const result = await context.read("/api/v1/admin/server-name-check");
      panel.replaceChildren(
        result.failure !== undefined
          ? h("p", { role: "status", class: "error", text: result.failure })
          : facts(h, t, checkRows(t, result.document)),
      );
    } catch {
      panel.replaceChildren(h("p", { role: "status", class: "error", text: t("management.errors.unreachable") }));
    } finally {
      check.disabled = false;
    }
  });
  root.replaceChildren(form, h("div", { class: "actions" }, check), panel);
}
