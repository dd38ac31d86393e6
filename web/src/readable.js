// Figures and times as a person reads them, in the page's language: the operation
// log's events as sentences with their details, times in UTC without seconds since 1970,
// byte counts in binary units, percentages with one decimal. Pure: no DOM, no requests.

// A language file may name a locale that Intl does not take; its figures read as English.
function usable(locale) {
  try {
    return Intl.getCanonicalLocales(locale)[0] ?? "en";
  } catch {
    return "en";
  }
}

const utcParts = {
  year: "numeric",
  month: "2-digit",
  day: "2-digit",
  hour: "2-digit",
  minute: "2-digit",
  second: "2-digit",
  hourCycle: "h23",
  timeZone: "UTC",
};

// An RFC 3339 text or Unix seconds as "2026/12/29 11:52:03 UTC" in the locale's order
// of date parts; anything else is shown as given (a dash for nothing).
export function utcTime(locale, value) {
  if (value === null || value === undefined || value === "") {
    return "—";
  }
  const date = typeof value === "number" ? new Date(value * 1000) : new Date(value);
  if (Number.isNaN(date.getTime())) {
    return String(value);
  }
  return `${new Intl.DateTimeFormat(usable(locale), utcParts).format(date)} UTC`;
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
  if (typeof value === "object") {
    return JSON.stringify(value);
  }
  const key = `log.value.${name}.${value}`;
  return texts.has(key) ? texts.t(key) : String(value);
}

// One operation event as {message, details}: the sentence of its key
// ("log.message.<messageKey>") with its fields filled in, and the fields the sentence
// does not name as [label, value] pairs (a field the page has no label for shows by
// its own name). An event whose key the page does not know shows its key as the
// sentence, all its fields as details.
export function eventText(texts, event) {
  const fields = event.fields !== null && typeof event.fields === "object" ? event.fields : {};
  const args = { actor: event.actor || "—" };
  for (const [name, value] of Object.entries(fields)) {
    args[name] = fieldValue(texts, name, value);
  }
  const key = `log.message.${event.messageKey}`;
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
