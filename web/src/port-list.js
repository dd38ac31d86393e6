// Port numbers as a form takes them: "8875, 7000" (commas or blanks between). Pure.

// The ports of `text` in order, [] for none, or null when a part is no port number.
export function portListOf(text) {
  const parts = text.split(/[\s,]+/).filter((part) => part !== "");
  const ports = parts.map((part) => (/^\d{1,5}$/.test(part) ? Number(part) : NaN));
  return ports.every((port) => Number.isInteger(port) && port <= 65535) ? ports : null;
}
