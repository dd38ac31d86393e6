// The chat view: the administrator acts on the network as the server's console user.
// Its channels' traffic arrives live on the page's events socket; from here it joins and
// leaves channels, speaks in them, sends private messages, lists a channel's members,
// asks whois and browses a user's files. While the channel settings' time stamps
// (`chatTimestamp`) are on, each channel line shows the time it arrived; the switch is
// read when the view opens. Part of the shell's bundle.
import { browseSummaryOf, chatLineOf, consoleRefusalKey, lineStampOf, whoisFactsOf } from "./chat-lines.js";

const logLimit = 500;

export function mount(context) {
  const { h, t, root, api } = context;
  const log = h("ol", { class: "chat-log", "aria-live": "polite" });
  const logNote = h("p", { class: "note", text: t("chat.empty") });
  const status = h("p", { role: "status" });
  const channels = h("ul", { class: "chat-channels" });
  const speakChannel = h("select", { name: "speak-channel", "aria-label": t("chat.channel") });
  const members = h("div", { class: "chat-members" });
  const lookup = h("div", { class: "chat-lookup" });

  const say = (text, error = false) => {
    status.className = error ? "error" : "";
    status.textContent = text;
  };

  // Whether channel lines carry their time; off until the settings say otherwise.
  let stamped = false;
  const append = (line, kind, channel) => {
    const stamp = stamped && typeof channel === "string" && channel !== ""
      ? h("time", { text: lineStampOf(new Date()) })
      : null;
    log.append(h("li", { "data-kind": kind, "data-channel": channel ?? "" },
      stamp, stamp === null ? null : " ", h("span", { class: "line", text: line })));
    while (log.children.length > logLimit) {
      log.firstElementChild.remove();
    }
    logNote.textContent = "";
  };

  // Sends one console request; the parsed answer with its status, or null when the
  // server could not be reached (said in the status line).
  const send = async (path, init) => {
    try {
      const response = await api.request(path, init);
      return { status: response.status, ok: response.ok, body: await api.jsonOf(response) };
    } catch {
      say(t("management.errors.unreachable"), true);
      return null;
    }
  };
  // A refusal's text, with the network's own explanation when the answer carries one.
  const refused = (answer) => {
    const key = consoleRefusalKey(answer.status, answer.body);
    const code = typeof answer.body?.error === "string" ? answer.body.error : null;
    const text = key === null ? api.failureText(answer.status, code) : t(key);
    const message = answer.body?.message;
    say(typeof message === "string" ? `${text} ${message}` : text, true);
  };

  const showMembers = async (channel) => {
    const answer = await send(`/api/v1/console/channel/members?channel=${encodeURIComponent(channel)}`);
    if (answer === null) {
      return;
    }
    if (!answer.ok) {
      refused(answer);
      return;
    }
    members.replaceChildren(
      h("h3", { text: t("chat.membersOf", { channel: answer.body.channel }) }),
      h("ul", {}, ...answer.body.members.map((member) =>
        h("li", { "data-member": member.username,
          text: t("chat.member", { username: member.username, files: member.sharedFiles }) }))),
    );
  };

  const loadChannels = async () => {
    const answer = await send("/api/v1/console/channel/channels");
    if (answer === null || !answer.ok) {
      if (answer !== null) {
        refused(answer);
      }
      return;
    }
    const names = [...answer.body.channels].sort();
    const picked = speakChannel.value;
    speakChannel.replaceChildren(...names.map((name) =>
      h("option", { value: name, text: name, selected: name === picked })));
    channels.replaceChildren(...names.map((name) => h(
      "li",
      { "data-channel": name },
      h("span", { text: name }),
      " ",
      h("button", { type: "button", name: "members", text: t("chat.members"), onclick: () => showMembers(name) }),
      h("button", { type: "button", name: "part", text: t("chat.part"), onclick: () => part(name) }),
    )));
    if (names.length === 0) {
      channels.append(h("li", { class: "empty", text: t("chat.noChannels") }));
    }
  };

  const part = async (channel) => {
    const answer = await send("/api/v1/console/channel/part", { method: "POST", body: { channel } });
    if (answer === null) {
      return;
    }
    if (!answer.ok) {
      refused(answer);
      return;
    }
    say(t("chat.parted", { channel }));
    await loadChannels();
  };

  const form = (className, fields, buttonName, buttonKey, submit) => {
    const node = h("form", { class: className }, ...fields,
      h("button", { type: "submit", name: buttonName, text: t(buttonKey) }));
    node.addEventListener("submit", async (event) => {
      event.preventDefault();
      const value = (name) => node.elements.namedItem(name).value;
      if (await submit(value)) {
        node.reset();
      }
    });
    return node;
  };
  const input = (name, labelKey) =>
    h("label", {}, t(labelKey), " ", h("input", { type: "text", name, autocomplete: "off", required: true }));

  const joinForm = form("chat-join", [input("channel", "chat.channel")], "join", "chat.join", async (value) => {
    const channel = value("channel").trim();
    const answer = await send("/api/v1/console/channel/join", { method: "POST", body: { channel } });
    if (answer === null) {
      return false;
    }
    if (!answer.ok) {
      refused(answer);
      return false;
    }
    say(t("chat.joined", { channel }));
    await loadChannels();
    speakChannel.value = channel;
    return true;
  });

  const speakForm = form("chat-speak", [
    h("label", {}, t("chat.channel"), " ", speakChannel),
    input("text", "chat.text"),
  ], "speak", "chat.speak", async (value) => {
    const channel = speakChannel.value;
    if (channel === "") {
      say(t("chat.noChannels"), true);
      return false;
    }
    const answer = await send("/api/v1/console/channel/speak",
      { method: "POST", body: { channel, text: value("text") } });
    if (answer === null) {
      return false;
    }
    if (!answer.ok || !answer.body.ok) {
      const text = answer.body?.message;
      if (answer.ok && typeof text === "string") {
        say(t("chat.speakRefusedWith", { message: text }), true);
      } else {
        refused(answer);
      }
      return false;
    }
    say("");
    // The channel stays chosen for the next line.
    speakForm.elements.namedItem("text").value = "";
    return false;
  });

  const imForm = form("chat-im", [input("target", "chat.target"), input("text", "chat.text")], "send-im", "chat.sendPrivate",
    async (value) => {
      const target = value("target").trim();
      const text = value("text");
      const answer = await send("/api/v1/console/im", { method: "POST", body: { target, text } });
      if (answer === null) {
        return false;
      }
      if (!answer.ok) {
        refused(answer);
        return false;
      }
      append(t("chat.line.sentPrivate", { target, text }), "sent-private", null);
      say("");
      return true;
    });

  const whoisForm = form("chat-whois", [input("target", "chat.target")], "whois", "chat.whois", async (value) => {
    const target = value("target").trim();
    const answer = await send("/api/v1/console/whois", { method: "POST", body: { target } });
    if (answer === null) {
      return false;
    }
    if (!answer.ok) {
      refused(answer);
      return false;
    }
    lookup.replaceChildren(
      h("h3", { text: t("chat.whoisOf", { username: answer.body.name }) }),
      h("dl", { class: "facts whois" }, ...whoisFactsOf(answer.body).flatMap(([key, value]) => [
        h("dt", { text: t(`chat.whoisField.${key}`) }),
        h("dd", { "data-field": key, text: typeof value === "boolean" ? t(value ? "table.yes" : "table.no") : String(value) }),
      ])),
    );
    say("");
    return false;
  });

  const browseForm = form("chat-browse", [input("target", "chat.target")], "browse", "chat.browse", async (value) => {
    const target = value("target").trim();
    say(t("chat.browsing", { username: target }));
    const answer = await send("/api/v1/console/browse", { method: "POST", body: { target } });
    if (answer === null) {
      return false;
    }
    if (!answer.ok) {
      refused(answer);
      return false;
    }
    const summary = browseSummaryOf(answer.body);
    lookup.replaceChildren(
      h("h3", { text: t("chat.browseOf", { username: target }) }),
      h("p", { class: "browse-summary", text: t(summary.key, summary.args) }),
      h("table", { class: "list browse" },
        h("thead", {}, h("tr", {},
          h("th", { scope: "col", text: t("chat.file.name") }),
          h("th", { scope: "col", text: t("chat.file.size") }),
          h("th", { scope: "col", text: t("chat.file.bitrate") }),
          h("th", { scope: "col", text: t("chat.file.seconds") }))),
        h("tbody", {}, ...answer.body.files.map((file) => h("tr", {},
          h("td", { text: file.filename }),
          h("td", { text: String(file.size) }),
          h("td", { text: String(file.bitrate) }),
          h("td", { text: String(file.seconds) }))))),
    );
    say("");
    return false;
  });

  root.replaceChildren(
    h("h1", { text: t("chat.title") }),
    h("h2", { text: t("chat.channels") }),
    joinForm,
    channels,
    members,
    h("h2", { text: t("chat.messages") }),
    logNote,
    log,
    speakForm,
    h("h2", { text: t("chat.private") }),
    imForm,
    h("h2", { text: t("chat.lookups") }),
    whoisForm,
    browseForm,
    lookup,
    status,
  );

  const stop = context.events.listen("channel", (message) => {
    if (message.type === "subscribed") {
      log.dataset.stream = "open";
    } else if (message.type === "unavailable") {
      say(api.failureText(503, message.data?.error ?? null), true);
    } else if (message.type === "channel_message") {
      const event = message.data;
      const line = chatLineOf(event);
      append(t(line.key, line.args), event.kind, event.channel);
      if (event.kind === "joined" || event.kind === "parted") {
        loadChannels();
      }
    }
  });

  loadChannels();
  send("/api/v1/admin/settings/channel").then((answer) => {
    stamped = answer !== null && answer.ok && answer.body?.chatTimestamp === true;
  });
  return stop;
}
