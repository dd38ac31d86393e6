import { renderEmptyView } from "../view.js";

export function render(root) {
  renderEmptyView(root, "Online users", "No users are online.");
}
