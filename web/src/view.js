// The empty state every view shows until its data is served.
export function renderEmptyView(root, title, message) {
  root.replaceChildren();
  const heading = document.createElement("h1");
  heading.textContent = title;
  const empty = document.createElement("p");
  empty.className = "empty";
  empty.textContent = message;
  root.append(heading, empty);
}
