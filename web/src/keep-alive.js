// When the page asks for its session again. Only the session query extends a session,
// so while the administrator uses the page it asks every third of the session's
// lifetime; a page left alone lets its session run out. Pure.

// Whether a session query is due at `now` (milliseconds), given when the last one was
// made and when the administrator last used the page.
export function sessionQueryDue({ now, lastQuery, lastActivity, ttlSeconds }) {
  return lastActivity > lastQuery && now - lastQuery >= (ttlSeconds * 1000) / 3;
}
