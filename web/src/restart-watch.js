// After a restart was asked for, the page waits for the server to come back, then loads
// itself again, so the administrator does not have to. The old server still answers for
// a moment after it took the request, and the new one answers as soon as it is ready: the
// watch tells them apart by the epoch of the live figures, which every start draws anew
// (the first event of GET /api/v1/realtime/metrics, read before the restart and at each
// look after it). Without a known epoch (it could not be read before), a server seen gone
// and answering again is back, and one that answers all along counts as back after
// `assumeBackMs`. The watch gives up after `giveUpMs` (a server that is not started
// again, as with --restart-exit-code and nothing to start it).

export const restartTimings = { pollMs: 500, answerMs: 3000, assumeBackMs: 30_000, giveUpMs: 180_000 };

// What one look means: `status` the HTTP status of the figures' stream (0: no answer),
// `epoch` its epoch (null: none read), `before` the epoch before the restart (null:
// unknown), `seenGone` whether an earlier look found no server, `elapsed` the
// milliseconds since the restart was taken. "back": load the page again (a 401 is back
// too: the sessions of the old process are gone, and the page asks for a sign-in);
// "gone": no server now; "wait": the old one, or one not known to be new; "late". Pure.
export function restartWatchStep({ status, epoch, before, seenGone, elapsed }, timings = restartTimings) {
  const answering = status === 200 || status === 401;
  if (status === 401 || (answering && before !== null && epoch !== null && epoch !== before)) {
    return "back";
  }
  if (answering && before === null && (seenGone || elapsed >= timings.assumeBackMs)) {
    return "back";
  }
  if (elapsed >= timings.giveUpMs) {
    return "late";
  }
  return answering ? "wait" : "gone";
}

// The epoch of the live figures' first event, with the stream's status:
// {status, epoch}; {status: 0, epoch: null} when no answer came.
export async function readServerEpoch(signal) {
  let response;
  try {
    response = await fetch("/api/v1/realtime/metrics", {
      credentials: "same-origin",
      cache: "no-store",
      headers: { accept: "text/event-stream" },
      signal,
    });
  } catch {
    return { status: 0, epoch: null };
  }
  if (!response.ok || response.body === null) {
    return { status: response.status, epoch: null };
  }
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let text = "";
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) {
        return { status: 0, epoch: null };
      }
      text += decoder.decode(value, { stream: true });
      // An event's id is "<epoch>:<sequence>".
      const id = /^id: ?([0-9a-f-]+):\d+$/m.exec(text);
      if (id !== null) {
        return { status: response.status, epoch: id[1] };
      }
    }
  } catch {
    return { status: 0, epoch: null };
  } finally {
    reader.cancel().catch(() => {});
  }
}

// `read` with an AbortSignal that ends it after `ms`.
async function withinTime(read, ms) {
  const controller = new AbortController();
  const limit = setTimeout(() => controller.abort(), ms);
  try {
    return await read(controller.signal);
  } finally {
    clearTimeout(limit);
  }
}

// The epoch now, for the watch to compare with; null when it cannot be read.
export async function epochBeforeRestart({ read = readServerEpoch, timings = restartTimings } = {}) {
  const { epoch } = await withinTime(read, timings.answerMs).catch(() => ({ epoch: null }));
  return epoch ?? null;
}

// Looks every `pollMs` until the server is back (then `back()`) or the watch gives up
// (then `late()`); `before` is epochBeforeRestart's.
export function watchRestart({ before, back, late, read = readServerEpoch, now = Date.now, timings = restartTimings }) {
  const started = now();
  let seenGone = false;
  const look = async () => {
    const answer = await withinTime(read, timings.answerMs).catch(() => ({ status: 0, epoch: null }));
    const step = restartWatchStep({ ...answer, before, seenGone, elapsed: now() - started }, timings);
    if (step === "back") {
      back();
    } else if (step === "late") {
      late();
    } else {
      seenGone = seenGone || step === "gone";
      setTimeout(look, timings.pollMs);
    }
  };
  setTimeout(look, timings.pollMs);
}
