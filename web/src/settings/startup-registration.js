// Whether the server starts with the desktop session: what is registered and whether it
// is this copy of the program, and a button that registers or unregisters it. Where the
// system offers no autostart entry the section says so.
import { statusLine } from "../dom.js";
import { readIntoSection } from "./section-steps.js";

export const id = "startup-registration";
export const titleKey = "settings.section.startupRegistration";

const path = "/api/v1/admin/startup-registration";

export async function mount(context) {
  const { h, t, root, api } = context;
  const line = statusLine(h);
  const { node: status, say } = line;
  const facts = h("dl", { class: "facts" });
  const toggle = h("button", { type: "button", name: "toggle" });
  root.replaceChildren(facts, h("div", { class: "actions" }, toggle), status);

  let enabled = false;
  const yesNo = (value) => t(value ? "settings.yes" : "settings.no");
  const show = (view) => {
    if (!view.supported) {
      root.replaceChildren(h("p", { class: "empty", text: t("settings.startupRegistration.unsupported") }));
      return;
    }
    enabled = view.enabled;
    const rows = [
      ["settings.startupRegistration.enabled", yesNo(view.enabled)],
      ["settings.startupRegistration.pointsHere", yesNo(view.pointsHere)],
      ["settings.startupRegistration.registeredCommand", view.registeredCommand ?? "—"],
      ["settings.startupRegistration.command", view.command],
      ["settings.startupRegistration.startsThisDataRoot", yesNo(view.startsThisDataRoot)],
    ];
    facts.replaceChildren(...rows.flatMap(([key, value]) => [h("dt", { text: t(key) }), h("dd", { text: value })]));
    toggle.textContent = t(enabled ? "settings.startupRegistration.disable" : "settings.startupRegistration.enable");
  };

  const { loaded } = await readIntoSection(context, path, line);
  if (loaded === null) {
    return;
  }
  show(loaded);

  toggle.addEventListener("click", async () => {
    toggle.disabled = true;
    say("");
    try {
      const response = await api.request(path, { method: "PUT", body: { enabled: !enabled } });
      if (!response.ok) {
        say(api.failureText(response.status, await api.errorCodeOf(response)), true);
        return;
      }
      show(await response.json());
      say(t("settings.saved"));
    } catch {
      say(t("management.errors.unreachable"), true);
    } finally {
      toggle.disabled = false;
    }
  });
}
