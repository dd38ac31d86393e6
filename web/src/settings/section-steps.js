// The steps the settings sections share around their status line ({node, say} of
// dom.js statusLine): the first read of the section's document, and the save on each
// submit of its form.
import { statusLine } from "../dom.js";

// Reads the document at `path` for a section: {status, say, loaded}, the status line
// (`line`, or a new one) and the document; when it cannot be read, `loaded` is null and
// the section shows only the status line saying why.
export async function readIntoSection(context, path, line = statusLine(context.h)) {
  const { node: status, say } = line;
  const read = await context.read(path);
  if (read.failure !== undefined) {
    context.root.replaceChildren(status);
    say(read.failure, true);
    return { status, say, loaded: null };
  }
  return { status, say, loaded: read.document };
}

// Runs `save` on each submit of `form`, the status line cleared first and `button`
// disabled until it ends; a save that cannot reach the server says so.
export function saveOnSubmit(context, form, button, say, save) {
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    button.disabled = true;
    say("");
    try {
      await save();
    } catch {
      say(context.t("management.errors.unreachable"), true);
    } finally {
      button.disabled = false;
    }
  });
}
