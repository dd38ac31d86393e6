// Which view a path of the page shows. The views come from the bootstrap's "routes";
// settings and chat follow them. Pure: no DOM.

export const settingsEntry = {
  id: "settings",
  path: "/admin/settings",
  labelKey: "settings.title",
  nested: true,
};
export const chatEntry = { id: "chat", path: "/admin/chat", labelKey: "chat.title" };

// The side bar's entries, in order: the bootstrap's views, then settings and chat.
export function navigationEntries(routes) {
  return [...routes, settingsEntry, chatEntry];
}

// What `pathname` shows:
//   {kind: "view", entry, rest}  an entry's path ("rest" is what follows a nested
//                                entry's path, e.g. the settings section, else "");
//   {kind: "redirect", path}     the page's root ("/", "/admin", "/admin/"): the first view;
//   {kind: "missing"}            any other path.
// Trailing slashes are ignored; paths compare byte for byte, as the server serves them.
export function resolvePath(pathname, entries) {
  const path = pathname.replace(/\/+$/, "");
  if (path === "" || path === "/admin") {
    return entries.length === 0 ? { kind: "missing" } : { kind: "redirect", path: entries[0].path };
  }
  for (const entry of entries) {
    if (path === entry.path) {
      return { kind: "view", entry, rest: "" };
    }
    if (entry.nested && path.startsWith(`${entry.path}/`)) {
      return { kind: "view", entry, rest: path.slice(entry.path.length + 1) };
    }
  }
  return { kind: "missing" };
}
