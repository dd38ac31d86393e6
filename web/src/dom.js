// A small element builder, so views read as the tree they make. Attributes only: the
// page's Content-Security-Policy refuses inline style, so nothing here sets one.

// h("p", {class: "error", text: "..."}, child, ...). "text" sets the text content,
// "class" the class list, "on<event>" adds a listener; true sets an empty attribute,
// false, null and undefined leave it out.
export function h(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(props)) {
    if (value === undefined || value === null || value === false) {
      continue;
    }
    if (name === "text") {
      node.textContent = value;
    } else if (name === "class") {
      node.className = value;
    } else if (name.startsWith("on")) {
      node.addEventListener(name.slice(2), value);
    } else {
      node.setAttribute(name, value === true ? "" : value);
    }
  }
  node.append(...children.filter((child) => child !== null && child !== undefined));
  return node;
}

// A status line under a form: say(text) tells an outcome, say(text, true) a failure.
// `make` is the element builder the caller draws with.
export function statusLine(make = h) {
  const node = make("p", { role: "status" });
  return {
    node,
    say(text, isError = false) {
      node.className = isError ? "error" : "";
      node.textContent = text;
    },
  };
}

// Rows of [labelKey, value] as a definition list, labels through `t`; an absent or
// empty value shows as a dash.
export function facts(make, t, rows) {
  return make(
    "dl",
    { class: "facts" },
    ...rows.flatMap(([key, value]) => [
      make("dt", { text: t(key) }),
      make("dd", { text: value === null || value === undefined || value === "" ? "—" : String(value) }),
    ]),
  );
}
