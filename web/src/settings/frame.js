// The settings view: a list of sections (sections.js) and the section of the address,
// /admin/settings/<id> (the first one for /admin/settings).
//
// Each section's mount gets the shell's context (texts, api, navigate, refreshSession,
// ...) and, besides:
//   root                the section's element, below its title;
//   notice              a text to show first (the reason of a reload), or null;
//   read(path)          GET a settings document: {document} or {failure: text};
//   write(path, revision, body)
//                       PUT `body` with If-Match `revision` (the document's "revision"
//                       as read): {document} or {failure: text}. When another write came
//                       first (412) the section is shown again from a fresh read with
//                       the notice settings.revisionConflict, and the result is
//                       {conflict: true};
//   reload(notice)      shows the section again from a fresh read.
import { sections } from "./sections.js";

export async function mount(context) {
  const { h, t, root, route } = context;
  const section = route.rest === "" ? sections[0] : sections.find((s) => s.id === route.rest);
  const list = h(
    "nav",
    { class: "sections", "aria-label": t("settings.title") },
    ...sections.map((s) =>
      h("a", {
        href: `${route.path}/${s.id}`,
        text: t(s.titleKey),
        "aria-current": s === section ? "page" : null,
        onclick: (event) => {
          event.preventDefault();
          context.navigate(`${route.path}/${s.id}`);
        },
      }),
    ),
  );
  const body = h("div", { class: "section" });
  root.replaceChildren(h("h1", { text: t("settings.title") }), h("div", { class: "settings" }, list, body));
  if (section === undefined) {
    body.replaceChildren(h("p", { class: "empty", text: t("empty.notFound") }));
    return undefined;
  }

  let cleanup = null;
  const show = async (notice) => {
    if (typeof cleanup === "function") {
      cleanup();
    }
    const sectionRoot = h("div");
    body.replaceChildren(h("h2", { text: t(section.titleKey) }), sectionRoot);
    const failure = async (response) =>
      context.api.failureText(response.status, await context.api.errorCodeOf(response));
    cleanup = await section.mount({
      ...context,
      root: sectionRoot,
      notice: notice ?? null,
      reload: (next) => show(next),
      read: async (path) => {
        const response = await context.api.request(path);
        return response.ok ? { document: await response.json() } : { failure: await failure(response) };
      },
      write: async (path, revision, document) => {
        const response = await context.api.request(path, { method: "PUT", body: document, ifMatch: revision });
        if (response.status === 412) {
          await show(t("settings.revisionConflict"));
          return { conflict: true };
        }
        return response.ok ? { document: await response.json() } : { failure: await failure(response) };
      },
    });
  };
  await show(null);
  return () => {
    if (typeof cleanup === "function") {
      cleanup();
    }
  };
}
