import { renderEmptyView } from "../view.js";

export function render(root) {
  renderEmptyView(root, "Channels", "No channels to show.");
}
