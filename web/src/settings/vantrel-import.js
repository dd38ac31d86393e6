// The import of an earlier Vantrel (or RozuzUdo) installation: name its folder (or
// browse the server's folders for it, from the server's own machine: the picker lists
// one folder at a time, starting at the typed folder), scan it, choose what to import, review
// the preview and start the import. The import itself runs on the server; the section
// polls its state once a second while it hashes, writes or restarts, and shows the last
// import's result as the server recorded it (also after a restart it asked for).
import { dateTime } from "../readable.js";

export const id = "vantrel-import";
export const titleKey = "settings.section.vantrelImport";

const base = "/api/v1/admin/import/vantrel";
const running = new Set(["hashing", "writing", "restarting"]);

export async function mount(context) {
  const { h, t, root } = context;
  const folder = h("input", { type: "text", name: "import-folder", autocomplete: "off" });
  const browse = h("button", { type: "button", name: "browse", text: t("settings.import.browse") });
  const scan = h("button", { type: "button", name: "scan", text: t("settings.import.scan") });
  const picker = h("div", { class: "folder-picker", hidden: true });
  const files = h("ul", { class: "import-files" });
  const targets = h("fieldset", { class: "import-targets" });
  const preview = h("button", { type: "button", name: "preview", text: t("settings.import.preview") });
  const review = h("dl", { class: "import-preview" });
  const start = h("button", { type: "button", name: "import", text: t("settings.import.start") });
  const progress = h("p", { class: "import-progress", role: "status" });
  const last = h("p", { class: "import-last" });
  const status = h("p", { class: "import-message" });
  const say = (text, isError = false) => {
    status.className = isError ? "import-message error" : "import-message";
    status.textContent = text;
  };
  root.replaceChildren(
    h("label", { text: t("settings.import.folder") }, folder),
    h("div", { class: "actions" }, browse, scan),
    picker,
    files,
    targets,
    h("div", { class: "actions" }, preview),
    review,
    h("div", { class: "actions" }, start),
    progress,
    status,
    last,
  );
  let previewId = null;
  let timer = null;
  let left = false;
  preview.disabled = true;
  start.disabled = true;

  const failure = async (response) => {
    const code = await context.api.errorCodeOf(response);
    if (code !== null && context.texts.has(`settings.import.errors.${code}`)) {
      return t(`settings.import.errors.${code}`);
    }
    return code !== null
      ? t("settings.import.failedCode", { code })
      : context.api.failureText(response.status, code);
  };
  const post = (step, body) => context.api.request(`${base}/${step}`, { method: "POST", body });

  const showJob = (job) => {
    progress.dataset.state = job.state;
    if (job.state === "hashing") {
      progress.textContent = t("settings.import.hashing", { done: job.done, total: job.total });
    } else if (job.state === "failed") {
      progress.textContent = t("settings.import.state.failed", { code: job.error?.error ?? "" });
    } else {
      progress.textContent = t(`settings.import.state.${job.state}`);
    }
  };
  const showLast = (result) => {
    last.hidden = result === null;
    if (result !== null) {
      last.dataset.outcome = result.outcome;
      last.textContent = t("settings.import.last", { at: dateTime(context.texts.locale, result.occurredAt), outcome: result.outcome });
    }
  };

  const poll = async () => {
    timer = null;
    let response;
    try {
      response = await context.api.request(base);
    } catch {
      response = null;
    }
    if (left) {
      return;
    }
    if (response?.ok) {
      const document = await context.api.jsonOf(response);
      showJob(document.job);
      showLast(document.lastResult);
      if (running.has(document.job.state)) {
        timer = setTimeout(poll, 1000);
        return;
      }
    } else {
      // The server may be restarting; the state stays as shown until it answers.
      timer = setTimeout(poll, 1000);
      return;
    }
    scan.disabled = false;
  };

  const showScan = (document) => {
    files.replaceChildren(
      ...document.files.map((f) =>
        h("li", { "data-file": f.name, text: t("settings.import.file", { name: f.name, size: f.size }) }),
      ),
    );
    targets.replaceChildren(
      h("legend", { text: t("settings.import.targets") }),
      ...document.targets.map((target) =>
        h(
          "label",
          {},
          h("input", { type: "checkbox", name: "target", value: target }),
          t(`settings.import.target.${target}`),
        ),
      ),
    );
    if (document.channelsError !== null) {
      say(t("settings.import.channelsError", { code: document.channelsError.error }), true);
    }
    preview.disabled = document.targets.length === 0;
  };

  const showPreview = (document) => {
    const rows = [];
    const row = (key, value) => rows.push(h("dt", { text: t(key) }), h("dd", { text: String(value) }));
    if (document.users) {
      row("settings.import.users.added", document.users.added);
      row("settings.import.users.overwritten", document.users.overwritten.length);
      row("settings.import.users.claimable", document.users.claimable);
      row("settings.import.users.notImported", document.users.notImported.length);
    }
    for (const part of ["bans", "links"]) {
      if (document[part]) {
        row(`settings.import.${part}.imported`, document[part].imported);
      }
    }
    if (document.settings) {
      row("settings.import.settings.overwritten", document.settings.overwritten.join(", ") || "-");
    }
    review.replaceChildren(...rows);
    review.dataset.restart = String(document.restartRequired);
    if (document.restartRequired) {
      say(t("settings.import.restartRequired"));
    }
  };

  // One folder of the server: a way up, its folders to go into, and the choice of it.
  const showFolders = (listing) => {
    const into = (name) => (listing.folder === "/" ? `/${name}` : `${listing.folder}/${name}`);
    const go = (where, text) =>
      h("li", {}, h("button", { type: "button", "data-folder": where, text, onclick: () => browseTo(where) }));
    const choose = h("button", { type: "button", name: "choose-folder", text: t("settings.import.picker.choose") });
    choose.addEventListener("click", () => {
      folder.value = listing.folder;
      picker.hidden = true;
    });
    picker.replaceChildren(
      h("p", { class: "picker-folder", text: listing.folder }),
      h(
        "ul",
        { class: "picker-folders" },
        listing.parent === null ? null : go(listing.parent, t("settings.import.picker.up")),
        ...listing.folders.map((name) => go(into(name), name)),
      ),
      listing.truncated ? h("p", { class: "picker-truncated", text: t("settings.import.picker.truncated") }) : null,
      h("div", { class: "actions" }, choose),
    );
    picker.hidden = false;
  };
  const browseTo = async (where) => {
    say("");
    try {
      const response = await post("folder-picker", where === null ? {} : { folder: where });
      if (!response.ok) {
        say(await failure(response), true);
        return;
      }
      const document = await context.api.jsonOf(response);
      if (Array.isArray(document.folders)) {
        showFolders(document);
      } else if (document.folder !== null) {
        folder.value = document.folder;
      }
    } catch {
      say(t("management.errors.unreachable"), true);
    }
  };
  browse.addEventListener("click", () => browseTo(folder.value.startsWith("/") ? folder.value : null));

  scan.addEventListener("click", async () => {
    say("");
    previewId = null;
    start.disabled = true;
    review.replaceChildren();
    try {
      const response = await post("scan", { folder: folder.value });
      if (!response.ok) {
        files.replaceChildren();
        targets.replaceChildren();
        preview.disabled = true;
        say(await failure(response), true);
        return;
      }
      showScan(await context.api.jsonOf(response));
    } catch {
      say(t("management.errors.unreachable"), true);
    }
  });

  preview.addEventListener("click", async () => {
    say("");
    const chosen = [...targets.querySelectorAll("input[name=target]:checked")].map((i) => i.value);
    try {
      const response = await post("preview", { folder: folder.value, targets: chosen });
      if (!response.ok) {
        previewId = null;
        start.disabled = true;
        say(await failure(response), true);
        return;
      }
      const document = await context.api.jsonOf(response);
      previewId = document.previewId;
      showPreview(document.preview);
      start.disabled = false;
    } catch {
      say(t("management.errors.unreachable"), true);
    }
  });

  start.addEventListener("click", async () => {
    if (previewId === null) {
      return;
    }
    start.disabled = true;
    try {
      const response = await post("apply", { folder: folder.value, previewId });
      previewId = null;
      if (!response.ok) {
        say(await failure(response), true);
        return;
      }
      scan.disabled = true;
      showJob({ state: "hashing", done: 0, total: 0 });
      poll();
    } catch {
      say(t("management.errors.unreachable"), true);
    }
  });

  const offered = await context.api.request(`${base}/folder-picker`).catch(() => null);
  const available = offered?.ok ? (await context.api.jsonOf(offered))?.available === true : false;
  browse.disabled = !available;
  await poll();
  return () => {
    left = true;
    if (timer !== null) {
      clearTimeout(timer);
    }
  };
}
