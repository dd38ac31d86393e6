import { renderEmptyView } from "../view.js";

export function render(root) {
  renderEmptyView(root, "Registered users", "No registered users to show.");
}
