import { renderEmptyView } from "../view.js";

export function render(root) {
  renderEmptyView(root, "Linked servers", "No linked servers to show.");
}
