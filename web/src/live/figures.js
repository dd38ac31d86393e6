// The operations view's live figures: what a realtime metrics document says, grouped
// (users, shares, network, server, traffic, disk), and the activity counters (logins,
// searches, browses and transfers in the last minute, the last day and since the
// start) as a small table. Redrawn from every metrics message of the events socket.
import { bytes, count, dateTime, duration, levelWord, percent } from "../readable.js";

// A process reading is {status, value, reason}; only its value is shown.
const readingValue = (reading) => reading?.value ?? null;

// [groupKey, [[figure, labelKey, text]]] of one document's snapshot.
export function figureGroups(texts, snapshot) {
  const { t, locale } = texts;
  const counters = snapshot.counters ?? {};
  const process = snapshot.process ?? {};
  const disk = snapshot.disk ?? {};
  const number = (value) => count(locale, value ?? 0);
  const users = counters.userCapacity
    ? t("dashboard.ofCapacity", { value: number(counters.onlineUsers), capacity: number(counters.userCapacity) })
    : number(counters.onlineUsers);
  const byLevel = Array.isArray(snapshot.onlineUsersByLevel)
    ? snapshot.onlineUsersByLevel
        .slice(0, 5) // the sixth counts the console's own session
        .map((n, level) => [n, level])
        .filter(([n]) => n > 0)
        .map(([n, level]) => t("dashboard.levelCount", {
          level: levelWord(texts, level, snapshot.onlineUserLevelNames?.[level] ?? null),
          count: number(n),
        }))
        .join(" · ")
    : null;
  // A network of this server alone (a guild service without peers, say) is none.
  const network = (summary) =>
    summary && summary.servers > 1
      ? t("dashboard.networkLine", {
          servers: number(summary.servers),
          users: summary.users === null ? "—" : number(summary.users),
          files: summary.files === null ? "—" : number(summary.files),
        })
      : null;
  const ofTotal = (value, total) =>
    total === null || total === undefined ? bytes(locale, value) : t("dashboard.ofTotal", {
      value: bytes(locale, value), total: bytes(locale, total),
    });
  const perSecond = (value) => (typeof value === "number" ? `${bytes(locale, value)}/s` : "—");
  const hardware = snapshot.hardware
    ? t("dashboard.hardwareLine", { cpu: snapshot.hardware.cpuName, memory: bytes(locale, snapshot.hardware.totalMemoryBytes) })
    : null;
  const groups = [
    ["dashboard.group.users", [
      ["onlineUsers", "dashboard.onlineUsers", users],
      ["onlineUsersPeak", "dashboard.onlineUsersPeak", number(counters.onlineUsersPeak)],
      ["byLevel", "dashboard.byLevel", byLevel || "—"],
    ]],
    ["dashboard.group.shares", [
      ["files", "dashboard.files", number(counters.committedFiles)],
      ["sharedSize", "dashboard.sharedSize", bytes(locale, counters.committedBytes ?? null)],
    ]],
    ["dashboard.group.network", [
      ["links", "dashboard.links", number(counters.connectedLinks)],
      ["linkedNetwork", "dashboard.linkedNetwork", network(snapshot.linkedNetwork)],
      ["guildNetwork", "dashboard.guildNetwork", network(snapshot.guildNetwork)],
    ]],
    ["dashboard.group.server", [
      ["cpu", "dashboard.cpu", percent(locale, readingValue(process.cpuPercent))],
      ["memory", "dashboard.memory", bytes(locale, readingValue(process.residentMemoryBytes))],
      ["uptime", "dashboard.uptime", duration(texts, counters.uptimeSeconds)],
      ["hardware", "dashboard.hardware", hardware],
      ["sampledAt", "dashboard.sampledAt", dateTime(locale, snapshot.sampledAtUtc)],
    ]],
    ["dashboard.group.traffic", [
      ["receiving", "dashboard.receiving", perSecond(snapshot.receiveBytesPerSecond)],
      ["sending", "dashboard.sending", perSecond(snapshot.transmitBytesPerSecond)],
      ["receivedLastMinute", "dashboard.receivedLastMinute", bytes(locale, counters.receivedBytesLastMinute ?? 0)],
      ["transmittedLastMinute", "dashboard.transmittedLastMinute", bytes(locale, counters.transmittedBytesLastMinute ?? 0)],
      ["received", "dashboard.receivedSinceStart", bytes(locale, counters.receivedBytesSinceStart ?? 0)],
      ["transmitted", "dashboard.transmittedSinceStart", bytes(locale, counters.transmittedBytesSinceStart ?? 0)],
    ]],
    ["dashboard.group.disk", [
      ["diskReads", "dashboard.diskReads", perSecond(disk.readBytesPerSecond)],
      ["diskWrites", "dashboard.diskWrites", perSecond(disk.writeBytesPerSecond)],
      ["diskFree", "dashboard.diskFree", disk.freeBytes === null || disk.freeBytes === undefined
        ? "—" : ofTotal(disk.freeBytes, disk.totalBytes)],
    ]],
  ];
  // A figure the server has not got (no links, no guild, no hardware description) is
  // left out rather than shown as a dash.
  return groups.map(([key, rows]) => [key, rows.filter(([, , text]) => text !== null)]);
}

// The activity counters: [figure, labelKey, last minute, last day, since start]; the
// server counts no browses since the start.
export function activityRows(locale, counters = {}) {
  const number = (value) => (typeof value === "number" ? count(locale, value) : "—");
  return [
    ["logins", "dashboard.logins", counters.loginsLastMinute, counters.loginsLastDay, counters.loginsSinceStart],
    ["searches", "dashboard.searches", counters.searchesLastMinute, counters.searchesLastDay, counters.searchesSinceStart],
    ["browses", "dashboard.browses", counters.browsesLastMinute, counters.browsesLastDay, undefined],
    ["transfers", "dashboard.transfers", counters.transfersLastMinute, counters.transfersLastDay, counters.transfersSinceStart],
  ].map(([figure, key, ...values]) => [figure, key, ...values.map(number)]);
}

// The figures that read as sentences, which may wrap (the others keep to one line).
const sentences = new Set(["byLevel", "linkedNetwork", "guildNetwork", "hardware", "sampledAt"]);

// The figures' elements: {node, show(document)}.
export function liveFigures(h, texts) {
  const { t, locale } = texts;
  const groups = h("div", { class: "figure-groups" });
  const activity = h("tbody");
  const node = h(
    "div",
    { class: "live-figures" },
    groups,
    h("table", { class: "rules activity" },
      h("caption", { text: t("dashboard.activity") }),
      h("thead", {}, h("tr", {},
        h("th", { scope: "col", text: "" }),
        ...["dashboard.lastMinute", "dashboard.lastDay", "dashboard.sinceStart"].map((key) =>
          h("th", { scope: "col", text: t(key) })))),
      activity),
  );
  const show = (document) => {
    const snapshot = document.snapshot ?? {};
    groups.replaceChildren(...figureGroups(texts, snapshot).map(([key, rows]) =>
      h("section", { class: "figure-group" },
        h("h3", { text: t(key) }),
        h("dl", { class: "facts figures" }, ...rows.flatMap(([figure, labelKey, text]) => [
          h("dt", { text: t(labelKey) }),
          h("dd", { "data-figure": figure, class: sentences.has(figure) ? "sentence" : null, text }),
        ])),
        // The server's own replies count its console user; these figures do not.
        key === "dashboard.group.users" ? h("p", { class: "note", text: t("dashboard.usersClientsOnly") }) : null)));
    activity.replaceChildren(...activityRows(locale, snapshot.counters).map(([figure, key, ...values]) =>
      h("tr", { "data-activity": figure },
        h("th", { scope: "row", text: t(key) }),
        ...values.map((value) => h("td", { class: "number", text: value })))));
  };
  return { node, show };
}
