// The settings view: a list of sections (sections.js) and the section of the address,
// /admin/settings/<id> (the first one for /admin/settings).
//
// Each section's mount gets the shell's context (texts, api, navigate, refreshSession,
// ...) and, besides:
//   root                the section's element, below its title;
//   read(path)          GET a settings document: {document} or {failure: text};
//   write(path, revision, body)
//                       PUT `body` with If-Match `revision` (the document's "revision"
//                       as read): {document}, or {failure: text, status, refusal} where
//                       `refusal` is the JSON body of the refusal (or null), for a
//                       section that says more than the code's text. When another write came
//                       first (412) the section is shown again, to read afresh, under
//                       the notice settings.revisionConflict, and the result is
//                       {conflict: true};
//   reload(notice)      shows the section again (to read afresh), under `notice` when
//                       one is given.
// The frame names the window after the section with the shell's setTitle(view).
import { sections } from "./sections.js";

export function mount(context) {
  return mountSections(context, sections);
}

// The frame over `list` (sections.js in the page; a test gives its own).
export async function mountSections(context, list) {
  const { h, t, root, route } = context;
  const section = route.rest === "" ? list[0] : list.find((s) => s.id === route.rest);
  const side = h(
    "nav",
    { class: "sections", "aria-label": t("settings.title") },
    ...list.map((s) =>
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
  root.replaceChildren(h("h1", { text: t("settings.title") }), h("div", { class: "settings" }, side, body));
  if (section === undefined) {
    body.replaceChildren(h("p", { class: "empty", text: t("empty.notFound") }));
    return undefined;
  }
  // Each section is a window (and history entry) of its own.
  context.setTitle?.(t("settings.pageTitle", { section: t(section.titleKey), settings: t("settings.title") }));
  // The side list scrolls apart from the page (index.css): the chosen entry stays in
  // view in it, and the section opens at its top however far down the list it was.
  if ((root.getBoundingClientRect?.().top ?? 0) < 0) {
    root.scrollIntoView({ block: "start" });
  }
  side.querySelector?.("[aria-current=page]")?.scrollIntoView({ block: "nearest" });

  let cleanup = null;
  let generation = 0;
  const show = async (notice) => {
    if (typeof cleanup === "function") {
      cleanup();
    }
    cleanup = null;
    const current = ++generation;
    const sectionRoot = h("div");
    // replaceChildren would show a null as the text "null".
    body.replaceChildren(
      ...[
        h("h2", { text: t(section.titleKey) }),
        notice ? h("p", { class: "notice", role: "status", text: notice }) : null,
        sectionRoot,
      ].filter((node) => node !== null),
    );
    const failure = async (response) =>
      context.api.failureText(response.status, await context.api.errorCodeOf(response));
    const ended = await section.mount({
      ...context,
      root: sectionRoot,
      reload: (next) => show(next),
      read: async (path) => {
        const response = await context.api.request(path);
        return response.ok ? { document: await response.json() } : { failure: await failure(response) };
      },
      write: async (path, revision, document) => {
        const response = await context.api.request(path, {
          method: "PUT",
          body: document,
          ifMatch: revision,
        });
        if (response.status === 412) {
          await show(t("settings.revisionConflict"));
          return { conflict: true };
        }
        if (response.ok) {
          return { document: await response.json() };
        }
        const refusal = await context.api.jsonOf(response);
        const code = refusal !== null && typeof refusal.error === "string" ? refusal.error : null;
        return { failure: context.api.failureText(response.status, code), status: response.status, refusal };
      },
    });
    // A section shown again while its first mount still ran (a reload from inside it)
    // is the one to clean up later; the superseded mount is cleaned up at once.
    if (current === generation) {
      cleanup = ended;
    } else if (typeof ended === "function") {
      ended();
    }
  };
  await show(null);
  return () => {
    if (typeof cleanup === "function") {
      cleanup();
    }
  };
}
