// The settings pages that are one settings document each, edited as forms
// (form-section.js): the families of the OpenNap settings and the plain pages. The
// server checks every value; a refused one comes back as the error text of its code.
import { formSection } from "./form-section.js";
import { clientRulesField } from "./client-rules.js";
import { listenerStatusBlock, listenerStatusPath } from "../listener-status.js";
import { logHealthBlock, logHealthPath } from "./log-health.js";
import { drawRead, withStatusAbove } from "./status-above.js";

const settings = "/api/v1/admin/settings/";
const on = (name, labelKey) => ({ name, labelKey, kind: "switch" });
const number = (name, labelKey) => ({ name, labelKey, kind: "number" });
const text = (name, labelKey) => ({ name, labelKey, kind: "text" });
const page = (id, titleKey, fields, payload = false) =>
  formSection({ id, titleKey, path: settings + id, fields, payload });

export const levelNames = page("level-names", "settings.section.levelNames", [
  {
    name: "roleDisplayNames",
    labelKey: "settings.levelNames.names",
    kind: "names",
    labelKeys: [
      "settings.levelNames.leech",
      "settings.levelNames.user",
      "settings.levelNames.moderator",
      "settings.levelNames.admin",
      "settings.levelNames.elite",
      "settings.levelNames.console",
    ],
  },
]);

export const motd = page("motd", "settings.section.motd", [
  { name: "body", labelKey: "settings.motd.body", kind: "textarea" },
], true);

export const loginNotice = page("login-notice", "settings.section.loginNotice", [
  on("enabled", "settings.loginNotice.enabled"),
  text("sender", "settings.notice.sender"),
  { name: "body", labelKey: "settings.notice.body", kind: "textarea" },
], true);

export const announcement = page("announcement", "settings.section.announcement", [
  on("enabled", "settings.announcement.enabled"),
  number("intervalDays", "settings.announcement.intervalDays"),
  number("maxDeliveries", "settings.announcement.maxDeliveries"),
  text("sender", "settings.notice.sender"),
  { name: "body", labelKey: "settings.notice.body", kind: "textarea" },
], true);

export const consent = page("consent", "settings.section.consent", [
  on("enabled", "settings.consent.enabled"),
  { name: "body", labelKey: "settings.consent.body", kind: "textarea" },
  text("acceptPhrase", "settings.consent.acceptPhrase"),
  on("chatBlock", "settings.consent.chatBlock"),
  on("transferBlock", "settings.consent.transferBlock"),
  on("mistypeBanEnabled", "settings.consent.mistypeBanEnabled"),
  number("mistypeBanAttempts", "settings.consent.mistypeBanAttempts"),
  number("mistypeBanHours", "settings.consent.mistypeBanHours"),
  number("retentionDays", "settings.consent.retentionDays"),
], true);

export const local2global = page("local2global", "settings.section.local2global", [
  on("moderatorOnly", "settings.local2global.moderatorOnly"),
  { name: "externalAddress", labelKey: "settings.local2global.externalAddress", kind: "optionalText" },
]);

export const leechHistory = page("leech-history", "settings.section.leechHistory", [
  on("enabled", "settings.leechHistory.enabled"),
]);

export const openNapTls = page("open-nap-tls", "settings.section.openNapTls", [
  on("enabled", "settings.openNapTls.enabled"),
]);

export const search = page("search", "settings.section.search", [
  number("searchDefaultResults", "settings.search.defaultResults"),
  on("searchPerOwnerResultCapEnabled", "settings.search.ownerCapEnabled"),
  number("searchPerOwnerResultCap", "settings.search.ownerCap"),
  on("remoteSearchEnabled", "settings.search.remoteEnabled"),
  number("remoteSearchMaxResults", "settings.search.remoteMaxResults"),
  on("combinedQueryRateLimitEnabled", "settings.search.rateLimitEnabled"),
  number("combinedQueryRateLimit", "settings.search.rateLimit"),
  on("browseMaxResultsEnabled", "settings.search.browseLimitEnabled"),
  number("browseMaxResults", "settings.search.browseLimit"),
  on("remoteBrowseMaxResultsEnabled", "settings.search.remoteBrowseLimitEnabled"),
  number("remoteBrowseMaxResults", "settings.search.remoteBrowseLimit"),
]);

export const shareLimits = page("share-limits", "settings.section.shareLimits", [
  { name: "perUserCap", labelKey: "settings.shareLimits.perUserCap", kind: "optionalNumber" },
  { name: "serverTotalCap", labelKey: "settings.shareLimits.serverTotalCap", kind: "optionalNumber" },
  on("shareSearchPaused", "settings.shareLimits.searchPaused"),
]);

const combination = (name, labelKey) => ({
  name,
  labelKey,
  kind: "select",
  options: [
    ["or", "settings.minimumShare.or"],
    ["and", "settings.minimumShare.and"],
  ],
});

export const minimumShare = page("minimum-share", "settings.section.minimumShare", [
  { name: "banMinFiles", labelKey: "settings.minimumShare.banMinFiles", kind: "optionalNumber" },
  { name: "banMinBytes", labelKey: "settings.minimumShare.banMinBytes", kind: "optionalNumber" },
  combination("banCombination", "settings.minimumShare.banCombination"),
  { name: "leechMinFiles", labelKey: "settings.minimumShare.leechMinFiles", kind: "optionalNumber" },
  { name: "leechMinBytes", labelKey: "settings.minimumShare.leechMinBytes", kind: "optionalNumber" },
  combination("leechCombination", "settings.minimumShare.leechCombination"),
  number("graceSecs", "settings.minimumShare.graceSecs"),
]);

export const msgserv = page("msgserv", "settings.section.msgserv", [
  on("enabled", "settings.msgserv.enabled"),
]);

export const protocolLanguage = page("protocol-language", "settings.section.protocolLanguage", [
  text("name", "settings.protocolLanguage.name"),
  // Which built-in language the texts are in is a setting no page writes.
  { kind: "note", labelKey: "settings.protocolLanguage.builtin" },
]);

// The server has no update service of its own: it asks only an address set here.
export const updateCheck = page("update-check", "settings.section.updateCheck", [
  on("enabled", "settings.updateCheck.enabled"),
  text("endpoint", "settings.updateCheck.endpoint"),
]);

export const transferRequestLimit = page("transfer-request-limit", "settings.section.transferRequestLimit", [
  on("enabled", "settings.transferRequestLimit.enabled"),
  number("windowMinutes", "settings.transferRequestLimit.windowMinutes"),
  number("requestCount", "settings.transferRequestLimit.requestCount"),
  number("blockDuration", "settings.transferRequestLimit.blockDuration"),
  {
    name: "blockUnit",
    labelKey: "settings.transferRequestLimit.blockUnit",
    kind: "select",
    options: [
      ["minutes", "settings.transferRequestLimit.minutes"],
      ["hours", "settings.transferRequestLimit.hours"],
      ["days", "settings.transferRequestLimit.days"],
    ],
  },
]);

export const ban = page("ban", "settings.section.ban", [
  number("defaultBanTimeoutSecs", "settings.ban.defaultTimeoutSecs"),
]);

export const privateMessage = page("private-message", "settings.section.privateMessage", [
  number("byteLimit", "settings.privateMessage.byteLimit"),
]);

export const extendedReport = page("extended-report", "settings.section.extendedReport", [
  on("enabled", "settings.extendedReport.enabled"),
  number("port", "settings.extendedReport.port"),
  on("hideSmallOrHub", "settings.extendedReport.hideSmallOrHub"),
  on("trueStats", "settings.extendedReport.trueStats"),
]);

export const clientBlocklist = page("client-blocklist", "settings.section.clientBlocklist", [
  clientRulesField("rules"),
]);

export const logging = page("logging", "settings.section.logging", [
  number("retentionDays", "settings.logging.retentionDays"),
  on("wallopServerBans", "settings.logging.wallopServerBans"),
]);

// The force-enter rules have no editor here: they are sent back as read.
export const channel = page("channel", "settings.section.channel", [
  on("showOperators", "settings.channel.showOperators"),
  text("inviteAlias", "settings.channel.inviteAlias"),
  on("channelCreationEnabled", "settings.channel.channelCreationEnabled"),
  number("userChannelMembershipCap", "settings.channel.userChannelMembershipCap"),
  number("serverChannelCountCap", "settings.channel.serverChannelCountCap"),
  number("channelMessageByteLimit", "settings.channel.channelMessageByteLimit"),
  on("anonymousLeechIdentity", "settings.channel.anonymousLeechIdentity"),
  number("anonymousUserCap", "settings.channel.anonymousUserCap"),
  on("channelRtfEnabled", "settings.channel.channelRtfEnabled"),
  on("prependChannelHash", "settings.channel.prependChannelHash"),
  on("listallForUsers", "settings.channel.listallForUsers"),
  on("keywordFileAutojoinEnabled", "settings.channel.keywordFileAutojoinEnabled"),
  text("keywordFileAutojoinPrefix", "settings.channel.keywordFileAutojoinPrefix"),
  on("forceEnterEnabled", "settings.channel.forceEnterEnabled"),
  on("chatFloodEnabled", "settings.channel.chatFloodEnabled"),
  number("chatFloodWindowSeconds", "settings.channel.chatFloodWindowSeconds"),
  number("chatFloodSameMessageCount", "settings.channel.chatFloodSameMessageCount"),
  number("chatFloodTotalMessageCount", "settings.channel.chatFloodTotalMessageCount"),
  number("chatFloodMuteMinutes", "settings.channel.chatFloodMuteMinutes"),
  on("chatTimestamp", "settings.channel.chatTimestamp"),
  // No client message or log line depends on the switch: the page says so beside it.
  { kind: "note", labelKey: "settings.channel.chatTimestampNote" },
  on("channelLogEnabled", "settings.channel.channelLogEnabled"),
  number("channelLogRetentionDays", "settings.channel.channelLogRetentionDays"),
]);

// Saving a new name re-registers the server's console user under it.
export const consoleUser = page("console", "settings.section.console", [
  text("consoleUsername", "settings.console.username"),
  number("consoleSpeed", "settings.console.speed"),
]);

// The common password is never shown: the page says only whether one is kept.
export const login = page("login", "settings.section.login", [
  on("allowUnregistered", "settings.login.allowUnregistered"),
  {
    name: "unregisteredLevel",
    labelKey: "settings.login.unregisteredLevel",
    kind: "select",
    options: [
      ["user", "settings.login.levelUser"],
      ["leech", "settings.login.levelLeech"],
    ],
  },
  on("allowTwoByteUsername", "settings.login.allowTwoByteUsername"),
  on("multiLoginEnabled", "settings.login.multiLoginEnabled"),
  on("commonPasswordEnabled", "settings.login.commonPasswordEnabled"),
  { name: "commonPassword", labelKey: "settings.login.commonPassword", kind: "password" },
  { name: "commonPasswordSet", labelKey: "settings.login.commonPasswordSet", kind: "readonly", sent: false },
]);

export const userIdBlacklist = page("user-id-blacklist", "settings.section.userIdBlacklist", [
  on("enabled", "settings.userIdBlacklist.enabled"),
  { name: "fragments", labelKey: "settings.userIdBlacklist.fragments", kind: "lines" },
]);

export const passwordRules = page("password-rules", "settings.section.passwordRules", [
  on("minimumLengthEnabled", "settings.passwordRules.minimumLengthEnabled"),
  number("minimumLength", "settings.passwordRules.minimumLength"),
  { name: "deniedPasswords", labelKey: "settings.passwordRules.deniedPasswords", kind: "lines" },
]);

// Saved under the list's own revision, which no other page's save changes.
export const filenameBlocklist = page("filename-blocklist", "settings.section.filenameBlocklist", [
  on("enabled", "settings.filenameBlocklist.enabled"),
  { name: "rules", labelKey: "settings.filenameBlocklist.rules", kind: "lines" },
]);

// The listener endpoints as the page edits them: one "address port" per line (a line
// without a port, or with one that is no number, is sent as typed and refused).
export function endpointLines(endpoints) {
  return (endpoints ?? []).map(({ address, port }) => `${address} ${port}`).join("\n");
}

export function endpointsOfLines(text) {
  return text
    .split("\n")
    .map((line) => line.trim())
    .filter((line) => line !== "")
    .map((line) => {
      const space = line.lastIndexOf(" ");
      const port = space < 0 ? "" : line.slice(space + 1);
      return {
        address: space < 0 ? line : line.slice(0, space).trim(),
        port: /^\d+$/.test(port) ? Number(port) : port,
      };
    });
}

const endpoints = {
  name: "endpoints",
  labelKey: "settings.listener.endpoints",
  kind: "custom",
  build: ({ h, t }) => {
    const input = h("textarea", { name: "endpoints", rows: 4 });
    return {
      node: h("label", { text: t("settings.listener.endpoints") }, input),
      show: (value) => {
        input.value = endpointLines(value);
      },
      value: () => endpointsOfLines(input.value),
    };
  },
};

// Saving moves the running listener at once; above the form the page tells whether
// each endpoint takes clients now, read again after each save.
export const listener = withStatusAbove(
  formSection({
    id: "listener",
    titleKey: "settings.section.connection",
    path: settings + "listener",
    fields: [
      endpoints,
      number("maxSessions", "settings.listener.maxSessions"),
      number("loginTimeoutSeconds", "settings.listener.loginTimeoutSeconds"),
      number("maxConnectionsPerIp", "settings.listener.maxConnectionsPerIp"),
      number("maxNewLoginsPerMinute", "settings.listener.maxNewLoginsPerMinute"),
      on("reconnectCooldownEnabled", "settings.listener.reconnectCooldownEnabled"),
      on("listenIpv6", "settings.listener.listenIpv6"),
    ],
    saved: (context) => {
      context.listenerChanged?.();
      return context.showStatus();
    },
  }),
  {
    titleKey: "settings.listenerStatus.title",
    draw: (context, node) =>
      drawRead(context, node, listenerStatusPath, ({ h, texts }, document) => listenerStatusBlock(h, texts, document)),
  },
);

// The backup exchange's snapshots and this server's own storage in it, with the
// exchange's state above the form (sections.js), read again after each save. The server
// reserves the storage area before it saves; an area the disk cannot hold is refused
// with the reason and, when known, the most the folder could take.
export function unreservedText(t, refusal) {
  if (refusal?.error !== "vwb_backup_server_storage_unreserved") {
    return null;
  }
  const errorId = refusal.errorId ?? "";
  return typeof refusal.maxBytes === "number"
    ? t("settings.vwbBackup.unreservedMax", { errorId, maxBytes: refusal.maxBytes })
    : t("settings.vwbBackup.unreserved", { errorId });
}

export const vwbBackup = formSection({
  id: "vwb-backup",
  titleKey: "settings.section.vwbBackup",
  path: settings + "vwb-backup",
  fields: [
    on("enabled", "settings.vwbBackup.enabled"),
    text("snapshotDirectory", "settings.vwbBackup.snapshotDirectory"),
    number("snapshotIntervalHours", "settings.vwbBackup.snapshotIntervalHours"),
    number("snapshotGenerations", "settings.vwbBackup.snapshotGenerations"),
    on("serverStorageEnabled", "settings.vwbBackup.serverStorageEnabled"),
    number("serverStorageBytes", "settings.vwbBackup.serverStorageBytes"),
    text("serverStorageDirectory", "settings.vwbBackup.serverStorageDirectory"),
  ],
  refused: ({ t }, written) => unreservedText(t, written.refusal),
  saved: (context) => context.showStatus?.(),
});

export const upnp = page("upnp", "settings.section.upnp", [on("enabled", "settings.upnp.enabled")]);

export const startupBrowser = page("startup-browser", "settings.section.startupBrowser", [
  on("enabled", "settings.startupBrowser.enabled"),
]);

// Which operation categories the log views show, with the log writer's health above.
// The view's lists of what may be chosen and the running capture span are the server's
// to write, so they are not sent back.
const noticeModeWords = ({ t, has }, modes) =>
  (modes ?? []).map((mode) => (has(`log.value.mode.${mode}`) ? `${mode} (${t(`log.value.mode.${mode}`)})` : mode));
export const logOutput = withStatusAbove(
  formSection({
    id: "log-output",
    titleKey: "settings.section.logOutput",
    path: "/api/v1/settings/log-output",
    fields: [
      on("loginLogout", "settings.logOutput.loginLogout"),
      on("searchRequests", "settings.logOutput.searchRequests"),
      on("browse", "settings.logOutput.browse"),
      on("fileTransfers", "settings.logOutput.fileTransfers"),
      { name: "diagnosticLogActiveSpan", labelKey: "settings.logOutput.activeSpan", kind: "readonly", sent: false,
        format: ({ t }, span) => span ?? t("settings.logOutput.captureOff") },
      { name: "availableNoticeModes", labelKey: "settings.logOutput.availableNoticeModes", kind: "readonly",
        sent: false, format: (context, modes) => noticeModeWords(context.texts, modes) },
      { name: "availableDiagnosticLogSpans", labelKey: "settings.logOutput.availableSpans", kind: "readonly",
        sent: false },
    ],
  }),
  {
    titleKey: "settings.logHealth.title",
    draw: (context, node) => drawRead(context, node, logHealthPath, ({ h, texts }, document) =>
      logHealthBlock(h, texts, document)),
  },
);
