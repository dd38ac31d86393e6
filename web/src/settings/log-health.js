// How the operation log's writer fares (GET /api/v1/logs/health), shown above the log
// output settings: whether operations.jsonl and the operations database are written,
// what was lost on the way, and how the moderators' notices of refused unregistered
// logins were handed out. Counts are since the start. The block builder is pure but for
// the element builder.
export const logHealthPath = "/api/v1/logs/health";

// [key, value] of the counts, in the document's order.
const counts = [
  "file_enqueue_dropped_events",
  "file_worker_io_failures",
  "operation_failures",
  "wallop_registry_snapshot_failed",
  "wallop_dispatch_degraded",
  "wallop_dispatch_attempted",
  "wallop_dispatch_enqueued",
  "wallop_dispatch_stale",
  "wallop_dispatch_full",
  "wallop_dispatch_closed",
];
// The counts that mean something was lost or failed.
const losses = new Set([
  "file_enqueue_dropped_events",
  "file_worker_io_failures",
  "operation_failures",
  "wallop_registry_snapshot_failed",
  "wallop_dispatch_degraded",
  "wallop_dispatch_full",
  "wallop_dispatch_closed",
]);

// The verdict's text key: healthy, failing now, or healthy now after losses.
export function logHealthVerdict(document) {
  if (document.file_unhealthy || document.operation_unhealthy) {
    return "settings.logHealth.failing";
  }
  return counts.some((key) => losses.has(key) && document[key] > 0)
    ? "settings.logHealth.lost"
    : "settings.logHealth.healthy";
}

export function logHealthBlock(h, texts, document) {
  const { t } = texts;
  const verdict = logHealthVerdict(document);
  const state = (unhealthy) => t(unhealthy ? "settings.logHealth.failingNow" : "settings.logHealth.working");
  return h(
    "div",
    { class: "log-health", "data-verdict": verdict.slice("settings.logHealth.".length) },
    h("p", { class: verdict === "settings.logHealth.healthy" ? "" : "error", text: t(verdict) }),
    h(
      "dl",
      { class: "facts" },
      h("dt", { text: t("settings.logHealth.file") }),
      h("dd", { "data-health": "file_unhealthy", text: state(document.file_unhealthy) }),
      h("dt", { text: t("settings.logHealth.store") }),
      h("dd", { "data-health": "operation_unhealthy", text: state(document.operation_unhealthy) }),
      ...counts.flatMap((key) => [
        h("dt", { text: t(`settings.logHealth.${key}`) }),
        h("dd", { "data-health": key, text: String(document[key] ?? "—") }),
      ]),
    ),
  );
}
