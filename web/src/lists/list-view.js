// One management list in a view: its controls (name filter, page size, where users
// are), a table whose sortable headers order the list, and the way through its pages.
// Each page is asked with the query of the page before plus its cursor; a list that
// changed in between ("expired_cursor") is shown again from its first page. A list whose
// rows the server announces on the events socket reads its page again when it does
// (live.js), keeping the rows that were checked.
import { newestLoad } from "../newest-load.js";
import { levelWord } from "../readable.js";
import { cellText, listQuery, nextSort, pageSizesOf } from "./list-query.js";
import { coalesced, figuresKey } from "./live.js";

// How long announcements are gathered into one reload.
const liveReloadMs = 250;

// The column of a user's level in a list of users: sorted by the level's number, shown
// as the page's word of it (or the operator's name for it).
export function levelColumn(texts) {
  return { key: "levelName", labelKey: "table.level", sortKey: "level",
    value: (row) => levelWord(texts, row.level, row.levelName) };
}

// `listing`: {titleKey, path, columns: [{key, labelKey, sortKey?, format?, value?}],
// filter: bool, presence: bool, actions?: (row, tools) => [elements], above?: (tools)
// => element shown above the list, select?: (row) => the value a row's check box stands
// for, live?: {log?: (event) => bool, figures?: [dotted paths of a metrics snapshot]}:
// the log events and realtime figures that announce a change of the list}. `tools` has `reload()` (the current page again), `restart()` (the first page
// again), `say(text, error)` and `selected()` (the values of the checked rows).
export function mountList(context, listing) {
  const { h, t, root, api } = context;
  const { sizes, initial } = pageSizesOf(context.listPolicy);
  const state = { pageSize: initial, filter: "", sort: null, local: true, remote: true };
  // The cursors of the pages shown so far; the last names the page on screen.
  let cursors = [null];
  // What the rows on screen were drawn from.
  let drawn = null;

  const status = h("p", { role: "status" });
  const total = h("p", { class: "total" });
  const body = h("tbody");
  const headRow = h("tr");
  const first = h("button", { type: "button", name: "first-page", text: t("table.firstPage") });
  const next = h("button", { type: "button", name: "next-page", text: t("table.nextPage") });

  const say = (text, error = false) => {
    status.className = error ? "error" : "";
    status.textContent = text;
  };
  const loads = newestLoad(say, t);

  async function load() {
    const cursor = cursors[cursors.length - 1];
    const response = await loads.send(() => api.request(`${listing.path}?${listQuery({ ...state, cursor })}`));
    if (response === null) {
      return;
    }
    if (!response.ok) {
      const code = await api.errorCodeOf(response);
      if (code === "expired_cursor" && cursors.length > 1) {
        cursors = [null];
        await load();
        say(t("management.errors.expired_cursor"), true);
        return;
      }
      say(api.failureText(response.status, code), true);
      return;
    }
    const page = await api.jsonOf(response);
    // A page read again that shows what is shown already is not drawn again, so the rows
    // under the administrator's pointer stay where they are.
    const shown = JSON.stringify([cursors.length, page.rows, page.totalCount]);
    if (shown !== drawn) {
      drawn = shown;
      const checked = new Set(selected());
      body.replaceChildren(...page.rows.map(rowOf));
      for (const box of body.querySelectorAll("input[name=select]")) {
        box.checked = checked.has(box.value);
      }
      if (page.rows.length === 0) {
        body.append(h("tr", {}, h("td", { colspan: String(columnCount()), text: t("table.empty") })));
      }
    }
    total.textContent = t("table.total", { count: page.totalCount });
    next.disabled = page.nextCursor === null;
    next.dataset.cursor = page.nextCursor ?? "";
    first.disabled = cursors.length === 1;
  }

  const selected = () =>
    [...body.querySelectorAll("input[name=select]:checked")].map((box) => box.value);
  const tools = { reload: () => load(), restart: () => restart(), say, selected };
  const columnCount = () => listing.columns.length + (listing.actions ? 1 : 0) + (listing.select ? 1 : 0);

  function rowOf(row) {
    const picked = listing.select
      ? [h("td", {}, h("input", { type: "checkbox", name: "select", value: listing.select(row),
          "aria-label": t("table.select") }))]
      : [];
    const cells = listing.columns.map((column) =>
      h("td", { text: cellText(column.value ? column.value(row) : row[column.key], t, column.format, context.texts?.locale) }),
    );
    if (listing.actions) {
      cells.push(h("td", { class: "actions" }, h("div", {}, ...listing.actions(row, tools))));
    }
    return h("tr", { "data-id": row.id }, ...picked, ...cells);
  }

  // Starts over from the first page with the current controls.
  const restart = () => {
    cursors = [null];
    say("");
    return load();
  };

  function header() {
    headRow.replaceChildren(
      ...(listing.select ? [h("th", { scope: "col", text: t("table.select") })] : []),
      ...listing.columns.map((column) => {
        if (!column.sortKey) {
          return h("th", { scope: "col", text: t(column.labelKey) });
        }
        const sorted = state.sort?.key === column.sortKey ? state.sort.direction : null;
        return h(
          "th",
          { scope: "col", "aria-sort": sorted === null ? "none" : sorted === "asc" ? "ascending" : "descending" },
          h("button", {
            type: "button",
            class: "sort",
            text: t(column.labelKey),
            onclick: () => {
              state.sort = nextSort(state.sort, column.sortKey);
              header();
              restart();
            },
          }),
        );
      }),
    );
    if (listing.actions) {
      headRow.append(h("th", { scope: "col", text: t("table.actions") }));
    }
  }

  const controls = h("form", { class: "list-controls" });
  if (listing.filter) {
    const input = h("input", { type: "search", name: "filter", "aria-label": t("table.filter"), placeholder: t("table.filter") });
    controls.append(input, h("button", { type: "submit", name: "apply-filter", text: t("table.applyFilter") }));
    controls.addEventListener("submit", (event) => {
      event.preventDefault();
      state.filter = input.value;
      restart();
    });
  } else {
    controls.addEventListener("submit", (event) => event.preventDefault());
  }
  const size = h(
    "select",
    { name: "page-size", "aria-label": t("table.pageSize") },
    ...sizes.map((n) => h("option", { value: String(n), text: String(n), selected: n === state.pageSize })),
  );
  size.addEventListener("change", () => {
    state.pageSize = Number(size.value);
    restart();
  });
  controls.append(h("label", {}, t("table.pageSize"), " ", size));
  if (listing.presence) {
    for (const [name, key] of [["local", "table.local"], ["remote", "table.remote"]]) {
      const box = h("input", { type: "checkbox", name, checked: true });
      box.addEventListener("change", () => {
        state[name] = box.checked;
        restart();
      });
      controls.append(h("label", {}, box, " ", t(key)));
    }
  }

  next.addEventListener("click", () => {
    if (next.dataset.cursor) {
      cursors.push(next.dataset.cursor);
      say("");
      load();
    }
  });
  first.addEventListener("click", () => restart());

  // The announcements of the list's changes: each reads the page on screen again, but
  // not under the administrator's hands: while a row's choice has the focus (a level
  // chosen, not yet set) the reload waits until the focus leaves the rows. Checked rows
  // stay checked anyway, and a button holds nothing to lose.
  const stops = [];
  if (listing.live && context.events) {
    let waiting = false;
    const holdsChoice = () => {
      const active = document.activeElement;
      return body.contains(active) && active.matches("select, textarea, input:not([type=checkbox])");
    };
    const again = coalesced(() => {
      if (holdsChoice()) {
        waiting = true;
        return;
      }
      load();
    }, liveReloadMs);
    body.addEventListener("focusout", (event) => {
      if (waiting && !body.contains(event.relatedTarget)) {
        waiting = false;
        load();
      }
    });
    stops.push(() => again.stop());
    if (listing.live.log) {
      stops.push(context.events.listen("log", (message) => {
        if (message.type === "log" && listing.live.log(message.data)) {
          again.poke();
        }
      }));
    }
    if (listing.live.figures) {
      let seen = null;
      stops.push(context.events.listen("metrics", (message) => {
        if (message.type !== "metrics") {
          return;
        }
        const key = figuresKey(message.data, listing.live.figures);
        if (seen !== null && key !== seen) {
          again.poke();
        }
        seen = key;
      }));
    }
  }

  header();
  root.replaceChildren(
    h("h1", { text: t(listing.titleKey) }),
    ...(listing.above ? [listing.above(tools)] : []),
    controls,
    h("table", { class: "list" }, h("thead", {}, headRow), body),
    h("div", { class: "pager" }, total, first, next),
    status,
  );
  load();
  return () => {
    loads.drop();
    for (const stop of stops) {
      stop();
    }
  };
}
