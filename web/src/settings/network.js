// How the server is seen from outside: the external address it has detected, a check of
// its ports from outside (made by the dynamic DNS provider), and a UPnP run that asks the
// router to forward the listener ports and then checks them the same way. Both runs
// answer one row per port; whatever went wrong for a port is told in its row.
import { facts, statusLine } from "../dom.js";
import { portListOf } from "../port-list.js";

export const id = "network";
export const titleKey = "settings.section.network";

const addressPath = "/api/v1/admin/external-address";

const reachabilityKeys = {
  reachable: "settings.network.reachability.reachable",
  closed: "settings.network.reachability.closed",
  timeout: "settings.network.reachability.timeout",
  rate_limited: "settings.network.reachability.rateLimited",
  not_checked: "settings.network.reachability.notChecked",
  probe_failed: "settings.network.reachability.probeFailed",
};
const mappingKeys = {
  mapped: "settings.network.mapping.mapped",
  mapped_behind_nat: "settings.network.mapping.behindNat",
  no_gateway: "settings.network.mapping.noGateway",
  refused_conflict: "settings.network.mapping.refusedConflict",
  refused_lease: "settings.network.mapping.refusedLease",
  refused: "settings.network.mapping.refused",
  failed: "settings.network.mapping.failed",
};
const addressStates = {
  not_yet: "settings.network.addressNotYet",
  succeeded: "settings.network.addressSucceeded",
  failed: "settings.network.addressFailed",
};
const sources = { skerrow: "settings.network.sourceSkerrow", upnp: "settings.network.sourceUpnp" };

// The rows of a run's answer as the table shows them: {port, mapping, reachability},
// texts; `mapping` is null for a port verification, which forwards nothing.
export function resultRows(t, document) {
  const word = (keys, value, fallback) => t(keys[value] ?? keys[fallback]);
  return (document?.results ?? []).map((result) => {
    if (result.mapping === undefined) {
      return { port: result.port, mapping: null, reachability: word(reachabilityKeys, result.result, "probe_failed") };
    }
    const mapping =
      result.mapping === "mapped_behind_nat"
        ? t(mappingKeys.mapped_behind_nat, { address: result.routerAddress ?? "" })
        : word(mappingKeys, result.mapping, "failed");
    return { port: result.port, mapping, reachability: word(reachabilityKeys, result.reachability, "probe_failed") };
  });
}

function addressRows(t, document) {
  return [
    ["settings.network.address", document.address],
    ["settings.network.addressState", t(addressStates[document.status] ?? "settings.network.addressNotYet")],
    ["settings.network.source", document.source === null ? null : t(sources[document.source] ?? "settings.network.sourceSkerrow")],
    ["settings.network.ipv6", document.ipv6],
  ];
}

export async function mount(context) {
  const { h, t, root } = context;
  const { node: status, say } = statusLine(h);
  const address = h("div", { class: "external-address" });
  const showAddress = async () => {
    const read = await context.read(addressPath);
    address.replaceChildren(
      read.failure !== undefined
        ? h("p", { class: "error", text: read.failure })
        : facts(h, t, addressRows(t, read.document)),
    );
  };

  const ports = h("input", { type: "text", name: "ports", placeholder: "8888, 6699" });
  const verify = h("button", { type: "button", name: "verify-ports", text: t("settings.network.verify") });
  const upnp = h("button", { type: "button", name: "upnp-run", text: t("settings.network.upnpRun") });
  const rows = h("tbody");
  const table = h(
    "table",
    { class: "rules port-results", hidden: true },
    h(
      "thead",
      {},
      h(
        "tr",
        {},
        h("th", { text: t("settings.network.port") }),
        h("th", { text: t("settings.network.mappingColumn") }),
        h("th", { text: t("settings.network.reachabilityColumn") }),
      ),
    ),
    rows,
  );
  root.replaceChildren(
    address,
    h(
      "form",
      { class: "settings-form port-checks" },
      h("label", { text: t("settings.network.ports") }, ports),
      h("p", { class: "note", text: t("settings.network.portsNote") }),
      h("div", { class: "actions" }, verify, upnp),
      status,
    ),
    table,
  );

  const show = (document) => {
    rows.replaceChildren(
      ...resultRows(t, document).map((row) =>
        h(
          "tr",
          { class: "port-result", "data-port": String(row.port) },
          h("td", { text: String(row.port) }),
          h("td", { text: row.mapping ?? "—" }),
          h("td", { text: row.reachability }),
        ),
      ),
    );
    table.hidden = false;
  };

  // One run: its request, then the rows or the refusal. The address is read again,
  // since a check may have told the server its external address.
  const runWith = async (send) => {
    verify.disabled = true;
    upnp.disabled = true;
    say(t("settings.network.running"));
    try {
      const response = await send();
      if (response.ok) {
        show(await context.api.jsonOf(response));
        say(t("settings.network.done"));
      } else {
        table.hidden = true;
        say(context.api.failureText(response.status, await context.api.errorCodeOf(response)), true);
      }
      await showAddress();
    } catch {
      say(t("management.errors.unreachable"), true);
    } finally {
      verify.disabled = false;
      upnp.disabled = false;
    }
  };

  verify.addEventListener("click", () => {
    const chosen = portListOf(ports.value);
    if (chosen === null) {
      say(t("settings.network.portsInvalid"), true);
      return undefined;
    }
    return runWith(() =>
      context.api.request("/api/v1/admin/port-verification", {
        method: "POST",
        body: chosen.length === 0 ? {} : { ports: chosen },
      }),
    );
  });
  upnp.addEventListener("click", () =>
    runWith(() => context.api.request("/api/v1/admin/settings/upnp/run", { method: "POST" })),
  );
  await showAddress();
}
