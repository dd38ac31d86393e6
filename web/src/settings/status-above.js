// A settings section with a status block above its form: what the server does now
// (whether the listener serves, whether a newer release is known, ...), read when the
// section opens and again after each save (the form's `saved` calls context.showStatus).
// The block is a box of its own with its heading inside, so the form below belongs to
// the section, not to the status's heading.
//
// withStatusAbove(section, {titleKey, draw}) is a section (sections.js); `draw(context,
// node)` reads the status and draws it into `node`.
export function withStatusAbove(section, { titleKey, draw }) {
  return {
    id: section.id,
    titleKey: section.titleKey,
    async mount(context) {
      const { h, t, root } = context;
      const status = h("div");
      const form = h("div");
      root.replaceChildren(h("section", { class: "status-above" }, h("h3", { text: t(titleKey) }), status), form);
      const showStatus = () => draw(context, status);
      await Promise.all([showStatus(), section.mount({ ...context, root: form, showStatus })]);
    },
  };
}

// Reads `path` and draws its document with `block(context, document)`, or says why
// it could not be read.
export async function drawRead(context, node, path, block) {
  const read = await context.read(path);
  node.replaceChildren(
    read.failure === undefined ? block(context, read.document) : context.h("p", { class: "error", text: read.failure }),
  );
}
