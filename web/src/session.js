// The administrator's session as the page holds it. The session itself lives in an
// HttpOnly cookie the page never sees; the page keeps only the anti-forgery token the
// sign-in hands out, in memory, and sends it with every request that changes something.
// A 401 from any call means the session has ended: the page then shows the sign-in.

let csrfToken = null;
let signedOutHandler = () => {};

const changing = new Set(["POST", "PUT", "DELETE", "PATCH"]);

// Called when a request finds the session gone.
export function onSignedOut(handler) {
  signedOutHandler = handler;
}

// The session document: {authenticated, bypass, username, level, csrfToken,
// passwordRequired, sessionTtlSeconds}. Also extends a live session.
export async function readSession() {
  const response = await fetch("/api/v1/auth/session", {
    headers: { accept: "application/json" },
    credentials: "same-origin",
  });
  if (!response.ok) {
    throw new Error(`status ${response.status}`);
  }
  const session = await response.json();
  csrfToken = session.csrfToken;
  return session;
}

// Signs in; the session document, or null when the name or password was refused.
export async function signIn(username, password) {
  const response = await fetch("/api/v1/auth/login", {
    method: "POST",
    headers: { "content-type": "application/json", accept: "application/json" },
    credentials: "same-origin",
    body: JSON.stringify({ username, password }),
  });
  if (response.status === 401) {
    return null;
  }
  if (!response.ok) {
    throw new Error(`status ${response.status}`);
  }
  const session = await response.json();
  csrfToken = session.csrfToken;
  return session;
}

export async function signOut() {
  await apiFetch("/api/v1/auth/logout", { method: "POST" });
  csrfToken = null;
}

// fetch for the administration API: the cookie goes along, changing requests carry the
// anti-forgery token, and a 401 hands over to the sign-in.
export async function apiFetch(path, options = {}) {
  const method = (options.method ?? "GET").toUpperCase();
  const headers = { accept: "application/json", ...(options.headers ?? {}) };
  if (changing.has(method) && csrfToken !== null) {
    headers["x-kestrum-csrf"] = csrfToken;
  }
  const response = await fetch(path, { ...options, method, headers, credentials: "same-origin" });
  if (response.status === 401) {
    csrfToken = null;
    signedOutHandler();
  }
  return response;
}
