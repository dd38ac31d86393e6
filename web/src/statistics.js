// The stored CPU and memory statistics of a range, rolled up to the range's own period
// (an hour for a day, six hours for a week, a day for a month, a week for a quarter),
// as the server rolls its own buckets up: averages weighted by the minutes each bucket
// holds, the largest maxima, the minutes summed. Pure: no DOM, no requests.

export const rangePeriodSeconds = { "24h": 3600, "7d": 21600, "30d": 86400, "90d": 604800 };

// Monday 1970-01-05 00:00: periods start at a whole hour, and weeks on a Monday.
const periodOrigin = 4 * 86400;

// The viewer's offset from UTC at Unix second `at`, in seconds (east positive).
export function localOffsetSeconds(at) {
  return -new Date(at * 1000).getTimezoneOffset() * 60;
}

// The points of a statistics answer ({bucketStartUtc, bucketWidthSeconds, cpuAverage,
// cpuMaximum, memoryAverage, memoryMaximum, sampleCount}) as one row per period of
// `periodSeconds` that holds any, oldest first: {start, end, cpuAverage, cpuMaximum,
// memoryAverage, memoryMaximum, minutes}. A period starts at the viewer's local hour,
// midnight or Monday (`offsetOf` gives the offset from UTC of a moment); its end is that
// of its newest bucket.
export function rollUp(points, periodSeconds, offsetOf = localOffsetSeconds) {
  const rows = new Map();
  for (const point of points) {
    const minutes = point.sampleCount;
    if (!Number.isFinite(point.bucketStartUtc) || !(minutes > 0)) {
      continue;
    }
    const offset = offsetOf(point.bucketStartUtc);
    const local = point.bucketStartUtc + offset - periodOrigin;
    const start = Math.floor(local / periodSeconds) * periodSeconds + periodOrigin - offset;
    const end = point.bucketStartUtc + (point.bucketWidthSeconds ?? 60);
    const row = rows.get(start);
    if (row === undefined) {
      rows.set(start, {
        start,
        end,
        cpuAverage: point.cpuAverage,
        cpuMaximum: point.cpuMaximum,
        memoryAverage: point.memoryAverage,
        memoryMaximum: point.memoryMaximum,
        minutes,
      });
      continue;
    }
    const total = row.minutes + minutes;
    row.cpuAverage = (row.cpuAverage * row.minutes + point.cpuAverage * minutes) / total;
    row.memoryAverage = (row.memoryAverage * row.minutes + point.memoryAverage * minutes) / total;
    row.cpuMaximum = Math.max(row.cpuMaximum, point.cpuMaximum);
    row.memoryMaximum = Math.max(row.memoryMaximum, point.memoryMaximum);
    row.minutes = total;
    row.end = Math.max(row.end, end);
  }
  return [...rows.values()].sort((a, b) => a.start - b.start);
}
