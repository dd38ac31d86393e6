// The page after a restart: it loads itself again once the restarted server answers,
// not while the old one still does, and gives up on one that stays away.
import assert from "node:assert/strict";
import { test } from "node:test";

import { epochBeforeRestart, restartTimings, restartWatchStep, watchRestart } from "../../web/src/restart-watch.js";

test("a look counts as the server back once its epoch is new, or as the fall-backs say", () => {
  const { assumeBackMs, giveUpMs } = restartTimings;
  const cases = [
    // [status, epoch, before, seenGone, elapsed, step]
    [200, "a", "a", false, 500, "wait"], // the old server, still answering
    [0, null, "a", false, 1000, "gone"],
    [503, null, "a", true, 1000, "gone"],
    [200, "b", "a", false, 1500, "back"], // a restart quicker than a look
    [200, "a", "a", true, assumeBackMs, "wait"], // the epoch says it is the old one
    [401, null, "a", true, 2000, "back"], // the old sessions are gone: the page asks for a sign-in
    // The epoch was not known before the restart.
    [200, "b", null, false, 1000, "wait"],
    [200, "b", null, true, 1000, "back"],
    [200, "b", null, false, assumeBackMs, "back"],
    [0, null, "a", true, giveUpMs, "late"],
    [200, "a", "a", true, giveUpMs, "late"],
    [200, "b", "a", true, giveUpMs + 1, "back"],
  ];
  for (const [status, epoch, before, seenGone, elapsed, step] of cases) {
    assert.equal(restartWatchStep({ status, epoch, before, seenGone, elapsed }), step,
      `${status} ${epoch} ${before} ${seenGone} ${elapsed}`);
  }
});

function run(before, answers, timings) {
  return new Promise((resolve) => {
    let asked = 0;
    watchRestart({
      before,
      back: () => resolve({ ended: "back", asked }),
      late: () => resolve({ ended: "late", asked }),
      read: async () => {
        const answer = answers[Math.min(asked, answers.length - 1)];
        asked += 1;
        if (answer === "throw") {
          throw new TypeError("Failed to fetch");
        }
        return answer;
      },
      timings,
    });
  });
}

test("the watch looks through the restart and ends once, back or late", async () => {
  const quick = { pollMs: 1, answerMs: 100, assumeBackMs: 60_000, giveUpMs: 60_000 };
  const old = { status: 200, epoch: "old" };
  const renewed = { status: 200, epoch: "new" };
  const away = { status: 0, epoch: null };
  assert.deepEqual(await run("old", [old, old, "throw", away, renewed], quick), { ended: "back", asked: 5 });
  assert.deepEqual(await run("old", [old, renewed], quick), { ended: "back", asked: 2 });
  assert.deepEqual(await run(null, [old, away, renewed], quick), { ended: "back", asked: 3 });
  const never = { pollMs: 1, answerMs: 100, assumeBackMs: 60_000, giveUpMs: 30 };
  assert.equal((await run("old", [away], never)).ended, "late");
  assert.equal((await run("old", [old], never)).ended, "late");
});

test("the epoch before a restart is null when it cannot be read in time", async () => {
  assert.equal(await epochBeforeRestart({ read: async () => ({ status: 200, epoch: "e" }) }), "e");
  assert.equal(await epochBeforeRestart({ read: async () => { throw new Error("no"); } }), null);
  const slow = (signal) => new Promise((resolve, reject) => signal.addEventListener("abort", () => reject(new Error("late"))));
  assert.equal(await epochBeforeRestart({ read: slow, timings: { ...restartTimings, answerMs: 5 } }), null);
});
