// What the management lists ask the server for, as pure functions (no DOM), so the page
// and node --test share them. A page's cursor is honoured only with the very query that
// produced it, so the first page and every later one are asked with one builder.

export const defaultPageSizes = [100, 200, 500];

// The page sizes offered and the one shown first, from the bootstrap's list policy.
export function pageSizesOf(listPolicy) {
  const offered = Array.isArray(listPolicy?.allowedPageSizes)
    ? listPolicy.allowedPageSizes.filter((size) => defaultPageSizes.includes(size))
    : [];
  const sizes = offered.length > 0 ? offered : defaultPageSizes;
  const wanted = listPolicy?.defaultPageSize;
  return { sizes, initial: sizes.includes(wanted) ? wanted : sizes.includes(200) ? 200 : sizes[0] };
}

// The query string of one page: {pageSize, filter, sort: {key, direction} | null,
// local, remote, cursor}. Defaults are left out (local and remote true, no filter).
export function listQuery({ pageSize, filter = "", sort = null, local = true, remote = true, cursor = null }) {
  const pairs = [["limit", String(pageSize)]];
  const trimmed = filter.trim();
  if (trimmed !== "") {
    pairs.push(["filter", trimmed]);
  }
  if (sort !== null) {
    pairs.push(["sort", sort.key], ["direction", sort.direction]);
  }
  if (!local) {
    pairs.push(["local", "false"]);
  }
  if (!remote) {
    pairs.push(["remote", "false"]);
  }
  if (cursor !== null) {
    pairs.push(["cursor", cursor]);
  }
  return pairs.map(([key, value]) => `${key}=${encodeURIComponent(value)}`).join("&");
}

// The sort after a click on the column sorted by `key`: ascending first, then the
// other way round.
export function nextSort(current, key) {
  if (current !== null && current.key === key && current.direction === "asc") {
    return { key, direction: "desc" };
  }
  return { key, direction: "asc" };
}

// The text of one cell value: numbers grouped as `locale` groups them, booleans as
// yes/no, absent as a dash.
export function cellText(value, t, format = "text", locale = "en-US") {
  if (value === null || value === undefined) {
    return t("table.none");
  }
  if (format === "yesNo") {
    return t(value ? "table.yes" : "table.no");
  }
  if (format === "number" && typeof value === "number") {
    try {
      return value.toLocaleString(locale, { maximumFractionDigits: 2 });
    } catch {
      return value.toLocaleString("en-US", { maximumFractionDigits: 2 }); // a locale Intl does not take
    }
  }
  return String(value);
}
