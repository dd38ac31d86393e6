import { renderEmptyView } from "../view.js";

export function render(root) {
  renderEmptyView(root, "Operations", "No operations recorded yet.");
}
