// A confirmation in a modal <dialog>: resolves true when confirmed, false when
// cancelled or closed with Escape. `note`, when given, is a further paragraph below the
// detail, for what the action does beyond it.
import { h } from "./dom.js";

export function confirmDialog(texts, { heading, detail, note = null, confirm }) {
  return new Promise((resolve) => {
    const dialog = h(
      "dialog",
      { class: "confirm", "aria-labelledby": "confirm-heading" },
      h("h2", { id: "confirm-heading", text: heading }),
      h("p", { text: detail }),
      note === null ? null : h("p", { class: "note", text: note }),
    );
    const finish = (answer) => {
      dialog.close();
      dialog.remove();
      resolve(answer);
    };
    const buttons = h(
      "div",
      { class: "actions" },
      h("button", {
        type: "button",
        name: "cancel",
        text: texts.t("control.cancel"),
        onclick: () => finish(false),
      }),
      h("button", {
        type: "button",
        name: "confirm",
        class: "danger",
        text: confirm,
        onclick: () => finish(true),
      }),
    );
    dialog.append(buttons);
    dialog.addEventListener("cancel", (event) => {
      event.preventDefault();
      finish(false);
    });
    document.body.append(dialog);
    dialog.showModal();
  });
}

// What closes a modal `dialog` of an account's row (its close button, Escape): the
// function that closes it and takes it out of the page.
export function closerOf(dialog) {
  const finish = () => {
    dialog.close();
    dialog.remove();
  };
  dialog.addEventListener("cancel", (event) => {
    event.preventDefault();
    finish();
  });
  return finish;
}
