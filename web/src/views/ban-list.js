import { renderEmptyView } from "../view.js";

export function render(root) {
  renderEmptyView(root, "Ban list", "No bans to show.");
}
