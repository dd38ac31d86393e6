// Figures and times as a person reads them, in the page's language: the operation
// log's events as sentences with their details, times in the viewer's time zone in the
// locale's order of date parts, byte counts in binary units, percentages with one
// decimal, user levels in the page's words. Pure: no DOM, no requests.

// A language file may name a locale that Intl does not take; its figures read as English.
function usable(locale) {
  try {
    return Intl.getCanonicalLocales(locale)[0] ?? "en";
  } catch {
    return "en";
  }
}

const dateTimeParts = {
  year: "numeric",
  month: "2-digit",
  day: "2-digit",
  hour: "2-digit",
  minute: "2-digit",
  second: "2-digit",
  hourCycle: "h23",
  timeZoneName: "short",
};

// The Date of an RFC 3339 text or of Unix seconds; null for anything else.
function dateOf(value) {
  if (value === null || value === undefined || value === "" || typeof value === "boolean") {
    return null;
  }
  const date = typeof value === "number" ? new Date(value * 1000) : new Date(value);
  return Number.isNaN(date.getTime()) ? null : date;
}

// An RFC 3339 text or Unix seconds as "2026/12/29 19:52:03 JST": the locale's order of
// date parts, in `timeZone` (the viewer's own when not given) with the zone's short
// name; anything else is shown as given (a dash for nothing).
export function dateTime(locale, value, timeZone = undefined) {
  const date = dateOf(value);
  if (date === null) {
    return value === null || value === undefined || value === "" ? "—" : String(value);
  }
  return new Intl.DateTimeFormat(usable(locale), { ...dateTimeParts, timeZone }).format(date);
}

// The same without seconds or zone, for the rows of a table where the column says what
// the times are: "2026/12/29 19:52".
export function shortDateTime(locale, value, timeZone = undefined) {
  const date = dateOf(value);
  if (date === null) {
    return value === null || value === undefined || value === "" ? "—" : String(value);
  }
  const { second, timeZoneName, ...parts } = dateTimeParts;
  return new Intl.DateTimeFormat(usable(locale), { ...parts, timeZone }).format(date);
}

// The page's words of the user levels 0 (Leech) to 5 (Console), and the server's own
// default names of them: a level the operator has not renamed reads in the page's
// language, a renamed one as the operator named it.
const levelKeys = ["management.level.leech", "management.level.user", "management.level.moderator",
  "management.level.admin", "management.level.elite", "management.level.console"];
const defaultLevelNames = ["Leech", "User", "Moderator", "Admin", "Elite", "Console"];

export function levelWord(texts, level, name = null) {
  if (!Number.isInteger(level) || level < 0 || level >= levelKeys.length) {
    return name ?? "—";
  }
  if (name !== null && name !== undefined && name !== "" && name !== defaultLevelNames[level]) {
    return name;
  }
  return texts.t(levelKeys[level]);
}

// A whole or fractional number with the locale's grouping and at most `digits` decimals.
export function count(locale, value, digits = 0) {
  if (typeof value !== "number" || !Number.isFinite(value)) {
    return "—";
  }
  return new Intl.NumberFormat(usable(locale), { maximumFractionDigits: digits }).format(value);
}

export function percent(locale, value) {
  return typeof value === "number" && Number.isFinite(value) ? `${count(locale, value, 1)} %` : "—";
}

const units = ["B", "KiB", "MiB", "GiB", "TiB", "PiB"];

// Bytes in the largest binary unit that keeps the figure at 1 or more: "1.5 MiB".
export function bytes(locale, value) {
  if (typeof value !== "number" || !Number.isFinite(value)) {
    return "—";
  }
  let scaled = value;
  let unit = 0;
  while (Math.abs(scaled) >= 1024 && unit < units.length - 1) {
    scaled /= 1024;
    unit += 1;
  }
  return `${count(locale, scaled, unit === 0 ? 0 : 1)} ${units[unit]}`;
}

// How a dashboard series' values read, by the series' name.
export function seriesValue(locale, id, value) {
  if (value === null || value === undefined) {
    return "—";
  }
  if (id === "cpu_percent") {
    return percent(locale, value);
  }
  if (id.endsWith("_per_second")) {
    return `${bytes(locale, value)}/s`;
  }
  if (id.endsWith("_bytes")) {
    return bytes(locale, value);
  }
  return count(locale, value, 1);
}

// A field's value as the log view shows it: a word the page has a text for
// ("log.value.<field>.<word>"), a number with grouping, or the value as written.
function fieldValue(texts, name, value) {
  if (value === null || value === undefined || value === "") {
    return "—";
  }
  if (typeof value === "number") {
    return count(texts.locale, value, 3);
  }
  if (typeof value === "boolean") {
    return texts.t(value ? "settings.yes" : "settings.no");
  }
  if (Array.isArray(value)) {
    return value.map((item) => fieldValue(texts, name, item)).join(", ");
  }
  if (typeof value === "object") {
    return Object.entries(value)
      .map(([inner, item]) => `${inner}: ${fieldValue(texts, inner, item)}`)
      .join(", ");
  }
  const key = `log.value.${name}.${value}`;
  return texts.has(key) ? texts.t(key) : String(value);
}

// A notice's field value as the page shows it: a level as the page's word for it (the
// server writes "Elite (4)", its own name and the number), every other one as written.
function noticeValue(texts, field, value) {
  const text = String(value ?? "");
  const level = field === "level" ? /^(.*) \((\d)\)$/.exec(text) : null;
  if (level !== null) {
    return `${levelWord(texts, Number(level[2]), level[1])} (${level[2]})`;
  }
  return text === "" ? "—" : text;
}

// An operator notice (admin.action) as a sentence of its own kind, from the notice's
// display document: who did what to whom, its fields as labelled details, and the kind
// of notice it went out as. The notice's own text is in the language of the texts
// clients get, so it is shown only for a notice without a display document.
function noticeText(texts, event, fields) {
  const { t } = texts;
  const display = fields.display;
  const mode = fields.mode ? [[t("log.field.mode"), fieldValue(texts, "mode", fields.mode)]] : [];
  if (display === null || typeof display !== "object" || typeof display.kind !== "string") {
    return {
      message: t("log.message.admin.action", { notice: fields.notice ?? "—" }),
      details: mode,
    };
  }
  const args = { source: display.sourceName || event.actor || "—", target: display.target || "—" };
  // A notice whose source is its target (a peer that ended the link itself) has a
  // sentence of its own that names it once, where the kind has one.
  const self = args.source === args.target && texts.has(`log.notice.${display.kind}.self`);
  const key = self ? `log.notice.${display.kind}.self` : `log.notice.${display.kind}`;
  const message = texts.has(key) ? t(key, args) : t("log.notice.other", { ...args, kind: display.kind });
  const details = (Array.isArray(display.details) ? display.details : []).map(({ field, value }) => {
    const labelKey = `log.noticeField.${field}`;
    return [texts.has(labelKey) ? t(labelKey) : String(field), noticeValue(texts, field, value)];
  });
  return { message, details: [...details, ...mode] };
}

// One operation event as {message, details}: the sentence of its key
// ("log.message.<messageKey>") with its fields filled in, and the fields the sentence
// does not name as [label, value] pairs (a field the page has no label for shows by
// its own name); an event that names a linked server (a user of that server logging in
// or out) reads as its ".linked" sentence where the page has one; an operator notice
// reads as the sentence of its notice's kind. An event whose key the page does not know
// shows its key as the sentence, all its fields as details.
export function eventText(texts, event) {
  const fields = event.fields !== null && typeof event.fields === "object" ? event.fields : {};
  if (event.messageKey === "admin.action") {
    return noticeText(texts, event, fields);
  }
  const args = { actor: event.actor || "—" };
  for (const [name, value] of Object.entries(fields)) {
    args[name] = fieldValue(texts, name, value);
  }
  const plain = `log.message.${event.messageKey}`;
  const linked = typeof fields.server === "string" && fields.server !== "" ? `${plain}.linked` : null;
  const key = linked !== null && texts.has(linked) ? linked : plain;
  let used = new Set();
  let message = event.messageKey ?? "";
  if (texts.has(key)) {
    message = texts.t(key, args);
    used = new Set(texts.placeholdersOf(key));
  }
  const details = Object.keys(fields)
    .filter((name) => !used.has(name) && fields[name] !== null && fields[name] !== "")
    .map((name) => {
      const labelKey = `log.field.${name}`;
      return [texts.has(labelKey) ? texts.t(labelKey) : name, args[name]];
    });
  return { message, details };
}

// A span of whole seconds as days and hours, hours and minutes, or minutes.
export function duration(texts, seconds) {
  if (typeof seconds !== "number" || !Number.isFinite(seconds) || seconds < 0) {
    return "—";
  }
  const minutes = Math.floor(seconds / 60) % 60;
  const hours = Math.floor(seconds / 3600) % 24;
  const days = Math.floor(seconds / 86400);
  if (days > 0) {
    return texts.t("dashboard.uptime.days", { days: count(texts.locale, days), hours });
  }
  if (hours > 0) {
    return texts.t("dashboard.uptime.hours", { hours, minutes });
  }
  return texts.t("dashboard.uptime.minutes", { minutes });
}
