// A settings section that edits one revisioned settings document as a form: it reads
// the document, shows one control per field, and saves the document as read with the
// edited fields in place (so members the form does not show are sent back unchanged)
// under the revision it read. A conflict is the frame's (frame.js): the section is
// shown again from a fresh read under the conflict notice.
//
// formSection({id, titleKey, path, fields, payload}) is a section (sections.js). A field
// is {name, labelKey, kind, ...}; kinds and the JSON value each gives:
//   switch          a checkbox: true or false
//   number          whole number (an empty or broken entry is sent as the text, which
//                   the server refuses)
//   optionalNumber  whole number, or null when left empty
//   text, textarea  the text as typed
//   optionalText    the text, or null when left empty
//   select          one of `options` ([value, labelKey] pairs)
//   names           `labelKeys.length` texts, one input each, sent as a list
//   lines           a list of texts, one per line, sent as typed (a line break after
//                   the last line starts no entry)
//   readonly        shown, never edited (the document's value is sent back as read,
//                   unless the field says `sent: false`: a member the server only writes);
//                   `format(context, value)` may give the text, or a list shown as one
//                   item a line; a list without it is shown the same way
//   password        a new secret, empty whenever shown (the server never sends one);
//                   sent as typed, "" for none
//   note            a line of text (`labelKey`) among the fields; no value
//   custom          `build(context)` gives {node, value()} for an editor of its own
// With `payload` the section shows the document's sentPayload: how many bytes the text
// takes when it is sent to users, against the configured limit. A document without a
// revision is saved without If-Match (the last write wins).
//
// `actions` are further buttons of the form, [{name, labelKey, run(context, body)}]: a
// click hands `run` the body a save would send, and shows the {text, error} it resolves
// to in the form's status line. `saved(context, document)` runs after each save;
// `refused(context, written)` may give the text for a refused save (the frame's
// {failure, status, refusal}), null to show the code's own text.
import { readIntoSection, saveOnSubmit } from "./section-steps.js";

export function formSection({ id, titleKey, path, fields, payload = false, actions = [], saved, refused }) {
  return {
    id,
    titleKey,
    mount: (context) => mountForm(context, { path, fields, payload, actions, saved, refused }),
  };
}

function control(context, field) {
  const { h, t } = context;
  switch (field.kind) {
    case "switch": {
      const input = h("input", { type: "checkbox", name: field.name });
      return {
        node: h("label", { class: "switch" }, input, t(field.labelKey)),
        show: (value) => {
          input.checked = value === true;
        },
        value: () => input.checked,
      };
    }
    case "select": {
      const input = h(
        "select",
        { name: field.name },
        ...field.options.map(([value, key]) => h("option", { value, text: t(key) })),
      );
      return {
        node: h("label", { text: t(field.labelKey) }, input),
        show: (value) => {
          input.value = value;
        },
        value: () => input.value,
      };
    }
    case "textarea": {
      const input = h("textarea", { name: field.name, rows: 6 });
      return {
        node: h("label", { text: t(field.labelKey) }, input),
        show: (value) => {
          input.value = value ?? "";
        },
        value: () => input.value,
      };
    }
    case "names": {
      const inputs = field.labelKeys.map((key, index) =>
        h("input", { type: "text", name: `${field.name}-${index}`, "aria-label": t(key) }),
      );
      return {
        node: h(
          "fieldset",
          {},
          h("legend", { text: t(field.labelKey) }),
          ...inputs.map((input, index) => h("label", { text: t(field.labelKeys[index]) }, input)),
        ),
        show: (value) => inputs.forEach((input, index) => (input.value = value?.[index] ?? "")),
        value: () => inputs.map((input) => input.value),
      };
    }
    case "lines": {
      const input = h("textarea", { name: field.name, rows: 6 });
      return {
        node: h("label", { text: t(field.labelKey) }, input),
        show: (value) => {
          input.value = (value ?? []).join("\n");
        },
        value: () => (input.value === "" ? [] : input.value.replace(/\n$/, "").split("\n")),
      };
    }
    case "password": {
      const input = h("input", { type: "password", name: field.name, autocomplete: "new-password" });
      return {
        node: h("label", { text: t(field.labelKey) }, input),
        show: () => {
          input.value = "";
        },
        value: () => input.value,
      };
    }
    case "readonly": {
      const shown = h("output", { name: field.name });
      return {
        node: h("label", { text: t(field.labelKey) }, shown),
        show: (value) => {
          const text = field.format ? field.format(context, value) : value;
          if (Array.isArray(text)) {
            shown.replaceChildren(h("ul", { class: "words" }, ...text.map((item) => h("li", { text: String(item) }))));
            return;
          }
          const yesNo = text ? t("settings.yes") : t("settings.no");
          shown.textContent = typeof text === "boolean" ? yesNo : (text ?? "");
        },
        value: undefined,
      };
    }
    case "note":
      return { node: h("p", { class: "note", text: t(field.labelKey) }) };
    case "custom":
      return field.build(context);
    default: {
      const numeric = field.kind === "number" || field.kind === "optionalNumber";
      const optional = field.kind === "optionalNumber" || field.kind === "optionalText";
      const input = h("input", {
        type: numeric ? "number" : "text",
        name: field.name,
        min: numeric ? "0" : null,
        step: numeric ? "1" : null,
      });
      return {
        node: h("label", { text: t(field.labelKey) }, input),
        show: (value) => {
          input.value = value === null || value === undefined ? "" : String(value);
        },
        value: () => {
          const text = input.value.trim();
          if (optional && text === "") {
            return null;
          }
          if (numeric) {
            return /^\d+$/.test(text) ? Number(text) : input.value;
          }
          return input.value;
        },
      };
    }
  }
}

async function mountForm(context, { path, fields, payload, actions, saved, refused }) {
  const { h, t, root } = context;
  const { status, say, loaded } = await readIntoSection(context, path);
  if (loaded === null) {
    return;
  }
  const controls = fields.map((field) => ({ field, ...control(context, field) }));
  const size = h("p", { class: "note payload" });
  const save = h("button", { type: "submit", text: t("settings.save") });
  const extra = actions.map((action) => ({
    action,
    button: h("button", { type: "button", name: action.name, text: t(action.labelKey) }),
  }));
  // An editor of its own (a table of rules) needs more room than a column of fields.
  const wide = fields.some((field) => field.kind === "custom");
  const form = h(
    "form",
    { class: wide ? "settings-form wide" : "settings-form" },
    ...controls.map((c) => c.node),
    payload ? size : null,
    status,
    save,
    ...extra.map((e) => e.button),
  );
  root.replaceChildren(form);

  let current = loaded;
  const show = (document) => {
    current = document;
    for (const c of controls) {
      c.show?.(document[c.field.name]);
    }
    const sent = document.sentPayload;
    size.textContent = sent ? t("settings.payload", { size: sent.size, limit: sent.limit }) : "";
  };
  show(current);

  // The document as read with the edited fields in place, and its revision.
  const edited = () => {
    const { revision, sentPayload, ...body } = current;
    for (const c of controls) {
      if (typeof c.value === "function") {
        body[c.field.name] = c.value();
      } else if (c.field.sent === false) {
        delete body[c.field.name];
      }
    }
    return { revision, body };
  };

  for (const { action, button } of extra) {
    button.addEventListener("click", async () => {
      button.disabled = true;
      say("");
      try {
        const { text, error = false } = await action.run(context, edited().body);
        say(text, error);
      } catch {
        say(t("management.errors.unreachable"), true);
      } finally {
        button.disabled = false;
      }
    });
  }

  saveOnSubmit(context, form, save, say, async () => {
    const { revision, body } = edited();
    const written = await context.write(path, revision, body);
    if (written.conflict) {
      return;
    }
    if (written.failure !== undefined) {
      say(refused?.(context, written) ?? written.failure, true);
      return;
    }
    show(written.document);
    say(t("settings.saved"));
    await saved?.(context, written.document);
  });
}
