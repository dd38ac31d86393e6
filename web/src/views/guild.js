import { renderEmptyView } from "../view.js";

export function render(root) {
  renderEmptyView(root, "Guild", "No guild peers to show.");
}
