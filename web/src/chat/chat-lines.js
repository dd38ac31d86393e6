// What the chat view makes of the console's answers, as pure functions (no DOM), so the
// page and node --test share them.

const lineKinds = new Set(["public", "emote", "joined", "parted", "topic", "notice", "private"]);

// The text key and arguments of one channel event of the console stream; a kind this
// page does not know is shown as a notice.
export function chatLineOf({ channel = "", kind = "", sender = "", text = "" }) {
  const known = lineKinds.has(kind) ? kind : "notice";
  return { key: `chat.line.${known}`, args: { channel, sender, text } };
}

// The time a channel line is shown with while the channel settings' time stamps are on:
// the hour, minute and second of `date` on the administrator's clock, "HH:MM:SS".
export function lineStampOf(date) {
  const two = (value) => String(value).padStart(2, "0");
  return `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}`;
}

// The text key for a refused console request, or null when the server's error code (or
// the status alone) says it better. The console answers refused names and texts with a
// bare 400, a runtime without its console user with a bare 503.
export function consoleRefusalKey(status, body) {
  const code = body !== null && typeof body === "object" ? body.error : undefined;
  if (code === "console_channel_rejected") {
    return "chat.channelRefused";
  }
  if (code === "console_channel_not_found") {
    return "chat.channelNotFound";
  }
  // Sent, but the delivery dropped it: the server tells the sender nothing else.
  if (code === "console_im_undelivered") {
    return "chat.imUndelivered";
  }
  if (code === "console_speech_undelivered") {
    return "chat.speechUndelivered";
  }
  if (code === "console_im_rejected" || code === "whois_not_found") {
    return null;
  }
  if (status === 400 && code === undefined) {
    return "chat.invalidInput";
  }
  if (status === 503 && code === undefined) {
    return "chat.consoleUnavailable";
  }
  return null;
}

// The whois answer's members in the order shown, each [key, value]; members the answer
// leaves out are not shown, the terminals are shown as their count.
const whoisOrder = ["online", "name", "level", "onlineSeconds", "channels", "status", "shared", "downloads",
  "uploads", "speed", "software", "totalDownloads", "totalUploads", "ip", "connectingPort", "dataPort",
  "server", "lastSeen"];

export function whoisFactsOf(document) {
  const facts = whoisOrder.filter((key) => Object.hasOwn(document, key)).map((key) => [key, document[key]]);
  if (Array.isArray(document.terminals)) {
    facts.push(["terminals", document.terminals.length]);
  }
  return facts;
}

// The line above a browse's files: how many came and whether the listing was complete,
// with the server's message when the user's server sent one.
export function browseSummaryOf({ complete, files, message }) {
  const count = Array.isArray(files) ? files.length : 0;
  if (typeof message === "string") {
    return { key: "chat.browseMessage", args: { count, message } };
  }
  return { key: complete ? "chat.browseComplete" : "chat.browsePartial", args: { count } };
}
