// The operations view's pure parts and what makes a list redraw itself: the line of a
// chart, the roll-up of a range's statistics, the live figures of a metrics document,
// the log writer's verdict, and the announcements a list listens for.
import assert from "node:assert/strict";
import { test } from "node:test";

import { chartPath } from "../../web/src/chart.js";
import { activityRows, figureGroups } from "../../web/src/live/figures.js";
import { seriesRange } from "../../web/src/live/history.js";
import { announces, coalesced, figuresKey } from "../../web/src/lists/live.js";
import { logHealthVerdict } from "../../web/src/settings/log-health.js";
import { rangePeriodSeconds, rollUp } from "../../web/src/statistics.js";
import { createTexts } from "../../web/src/texts.js";
import { en, ja } from "./builtin-texts.mjs";

const english = createTexts("en", { en, ja });
const japanese = createTexts("ja", { en, ja });

test("a chart's line runs through the points in time order, with gaps and lone dots", () => {
  const { d, dots, lowest, highest } = chartPath([
    { at: 120, value: 10 },
    { at: 0, value: 0 },
    { at: 60, value: 5 },
    { at: 180, value: null },
    { at: 240, value: 10 },
  ], 100, 10);
  assert.equal(d, "M0 10 L25 5 L50 0");
  assert.deepEqual(dots, [[100, 0]]);
  assert.deepEqual([lowest, highest], [0, 10]);
  // Equal values lie in the middle; one point is a dot; nothing draws nothing.
  assert.equal(chartPath([{ at: 0, value: 3 }, { at: 60, value: 3 }], 100, 10).d, "M0 5 L100 5");
  assert.deepEqual(chartPath([{ at: 5, value: 3 }], 100, 10).dots, [[50, 5]]);
  assert.deepEqual(chartPath([{ at: 5, value: null }, { at: "x", value: 1 }], 100, 10),
    { d: "", dots: [], lowest: null, highest: null });
  // Two points of one time (a minute counted twice) keep the later one.
  assert.equal(chartPath([{ at: 0, value: 1 }, { at: 60, value: 1 }, { at: 60, value: 0 }], 10, 10).d, "M0 0 L10 10");
});

const bucket = (start, width, cpu, cpuMax, memory, memoryMax, samples) => ({
  bucketStartUtc: start, bucketWidthSeconds: width, cpuAverage: cpu, cpuMaximum: cpuMax,
  memoryAverage: memory, memoryMaximum: memoryMax, sampleCount: samples,
});

test("each range is rolled up to its own period, weighted by the minutes each bucket holds", () => {
  const utc = () => 0;
  const hour = 1798534800; // 2026-12-29 09:00 UTC
  const points = [
    bucket(hour, 60, 10, 10, 100, 100, 1),
    bucket(hour + 60, 60, 40, 40, 400, 400, 1),
    bucket(hour + 3600 - 300, 300, 20, 90, 200, 900, 2),
    bucket(hour + 3600, 60, 5, 5, 50, 50, 1),
  ];
  const rows = rollUp(points, rangePeriodSeconds["24h"], utc);
  assert.equal(rows.length, 2);
  assert.deepEqual(rows[0], {
    start: hour, end: hour + 3600, cpuAverage: 22.5, cpuMaximum: 90, memoryAverage: 225, memoryMaximum: 900,
    minutes: 4,
  });
  assert.deepEqual([rows[1].start, rows[1].minutes], [hour + 3600, 1]);
  // The same buckets make one row a day in a month, starting at the viewer's midnight.
  const tokyo = () => 9 * 3600;
  const daily = rollUp(points, rangePeriodSeconds["30d"], tokyo);
  assert.equal(daily.length, 1);
  assert.equal(daily[0].start, 1798470000); // 2026-12-29 00:00 in Tokyo
  assert.equal(daily[0].minutes, 5);
  // A quarter's weeks start on a Monday (2026-12-28).
  assert.equal(rollUp(points, rangePeriodSeconds["90d"], utc)[0].start, 1798416000);
  assert.deepEqual(rollUp([bucket(hour, 60, 1, 1, 1, 1, 0)], 3600, utc), []);
});

const metrics = {
  sequence: 7,
  snapshot: {
    onlineUsersByLevel: [0, 2, 0, 0, 1, 1],
    onlineUserLevelNames: ["Leech", "User", "Moderator", "Admin", "Elite", "Console"],
    counters: {
      onlineUsers: 3, userCapacity: 8, committedFiles: 1234, committedBytes: 5 * 1024 ** 3, connectedLinks: 1,
      receivedBytesSinceStart: 2048, transmittedBytesSinceStart: 4096, onlineUsersPeak: 4, committedFilesPeak: 1234,
      receivedBytesLastMinute: 0, transmittedBytesLastMinute: 0, loginsLastMinute: 2, searchesLastMinute: 5,
      browsesLastMinute: 1, transfersLastMinute: 3, loginsLastDay: 20, searchesLastDay: 50, browsesLastDay: 10,
      transfersLastDay: 30, loginsSinceStart: 21, searchesSinceStart: 51, transfersSinceStart: 31, uptimeSeconds: 7500,
    },
    process: { cpuPercent: { status: "current", value: 1.25 }, residentMemoryBytes: { status: "stale", value: 1048576 } },
    receiveBytesPerSecond: 1536, transmitBytesPerSecond: 0,
    disk: { readBytesPerSecond: null, writeBytesPerSecond: 10, freeBytes: 1024 ** 3, totalBytes: 4 * 1024 ** 3 },
    linkedNetwork: { servers: 2, users: 9, files: null },
    guildNetwork: { servers: 1, users: 3, files: 0 },
    sampledAtUtc: "2026-12-29T10:20:00Z",
  },
};

test("the live figures show every counter the document carries, in the page's language", () => {
  const figures = new Map(figureGroups(japanese, metrics.snapshot).flatMap(([, rows]) =>
    rows.map(([figure, , text]) => [figure, text])));
  assert.equal(figures.get("onlineUsers"), "3 / 8");
  assert.equal(figures.get("byLevel"), "ユーザー 2 · エリート 1");
  assert.equal(figures.get("files"), "1,234");
  assert.equal(figures.get("sharedSize"), "5 GiB");
  assert.equal(figures.get("linkedNetwork"), "サーバー 2、ユーザー 9、ファイル —");
  assert.equal(figures.has("guildNetwork"), false, "a guild of this server alone is none");
  assert.equal(figures.get("receiving"), "1.5 KiB/s");
  assert.equal(figures.get("diskReads"), "—");
  assert.equal(figures.get("diskFree"), "1 GiB / 4 GiB");
  assert.equal(figures.get("uptime"), "2 時間 5 分");
  assert.deepEqual(activityRows("en", metrics.snapshot.counters), [
    ["logins", "dashboard.logins", "2", "20", "21"],
    ["searches", "dashboard.searches", "5", "50", "51"],
    ["browses", "dashboard.browses", "1", "10", "—"],
    ["transfers", "dashboard.transfers", "3", "30", "31"],
  ]);
  assert.deepEqual(seriesRange({ points: [{ value: 3 }, { value: null }, { value: 1 }, { value: 2 }] }),
    { newest: 2, lowest: 1, highest: 3 });
  assert.ok(figureGroups(english, {}).every(([, rows]) => rows.every(([, , text]) => typeof text === "string")));
});

test("the log writer is healthy, lost entries, or fails now", () => {
  const healthy = {
    file_unhealthy: false, file_enqueue_dropped_events: 0, file_worker_io_failures: 0, operation_unhealthy: false,
    operation_failures: 0, wallop_registry_snapshot_failed: 0, wallop_dispatch_degraded: 0,
    wallop_dispatch_attempted: 12, wallop_dispatch_enqueued: 12, wallop_dispatch_stale: 0, wallop_dispatch_full: 0,
    wallop_dispatch_closed: 0,
  };
  assert.equal(logHealthVerdict(healthy), "settings.logHealth.healthy");
  assert.equal(logHealthVerdict({ ...healthy, file_enqueue_dropped_events: 3 }), "settings.logHealth.lost");
  assert.equal(logHealthVerdict({ ...healthy, wallop_dispatch_stale: 2 }), "settings.logHealth.healthy");
  assert.equal(logHealthVerdict({ ...healthy, operation_unhealthy: true }), "settings.logHealth.failing");
});

test("a list hears the events that announce its rows, and a change of the figures it shows", () => {
  const online = announces({ messageKeys: ["login.accepted"], categories: ["logout"], noticeKinds: ["muzzle*", "kill"] });
  const event = (messageKey, category, fields = {}) => ({ messageKey, category, fields });
  assert.ok(online(event("login.accepted", "login")));
  assert.ok(online(event("logout.completed", "logout")));
  assert.ok(!online(event("login.rejected", "login")));
  assert.ok(online(event("admin.action", "admin", { display: { kind: "muzzleClear" } })));
  assert.ok(online(event("admin.action", "admin", { display: { kind: "kill" } })));
  assert.ok(!online(event("admin.action", "admin", { display: { kind: "killed" } })));
  assert.ok(!online(event("admin.action", "admin", {})));
  assert.ok(!online(null));
  const bans = announces({ auditActions: ["admin.ban.add"] });
  assert.ok(bans(event("audit.recorded", "audit", { action: "admin.ban.add" })));
  assert.ok(!bans(event("audit.recorded", "audit", { action: "admin.user.delete" })));

  const paths = ["counters.onlineUsers", "linkedNetwork.users"];
  const before = figuresKey(metrics, paths);
  assert.equal(figuresKey({ ...metrics, sequence: 8 }, paths), before, "a new document alone changes nothing");
  const later = { snapshot: { ...metrics.snapshot, counters: { ...metrics.snapshot.counters, onlineUsers: 4 } } };
  assert.notEqual(figuresKey(later, paths), before);
  assert.equal(figuresKey({}, paths), "[null,null]");
});

test("announcements that come together make one reload", () => {
  const pending = [];
  const timers = { set: (run) => pending.push(run) && pending.length, clear: () => pending.splice(0) };
  let reloads = 0;
  const again = coalesced(() => { reloads += 1; }, 250, timers);
  again.poke();
  again.poke();
  again.poke();
  assert.equal(pending.length, 1);
  pending.shift()();
  assert.equal(reloads, 1);
  again.poke();
  again.stop();
  assert.equal(pending.length, 0);
  assert.equal(reloads, 1);
});
