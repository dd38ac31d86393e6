// The page's requests to the administration API. The session itself lives in an
// HttpOnly cookie the page never sees; the page keeps only the anti-forgery token of
// the session document, in memory, and sends it with every request that changes
// something. A 401 from any call means the session has ended: the shell then shows the
// sign-in, and after it the page that was asked for.

const changing = new Set(["POST", "PUT", "DELETE", "PATCH"]);
const sessionPath = "/api/v1/auth/session";

let csrfToken = null;
let sessionEnded = () => {};
// Counts the ends of sessions (a 401, a sign-out): a request asked under an earlier count
// belongs to a session that is gone.
let sessionEnds = 0;

// `handler` runs when a request finds the session gone.
export function onSessionEnded(handler) {
  sessionEnded = handler;
}

// The authentication check in front of every route answers 503
// "admin_authentication_unavailable" at once, without queuing, while its few credential
// re-checks are all running or an account's password is being written: a moment's state
// of a busy host, met before the route's handler ran. The page asks again a few times,
// a little later each time, before it shows such an answer; not once the session the
// request was made in has ended, since the next answer could only be a 401.
const busyCode = "admin_authentication_unavailable";
const busyRetryDelaysMs = [100, 250, 500, 1000];

async function isBusyAnswer(response) {
  if (response.status !== 503) {
    return false;
  }
  try {
    const body = await response.clone().json();
    return body !== null && body.error === busyCode;
  } catch {
    return false;
  }
}

async function fetchPastBusy(path, options) {
  const asked = sessionEnds;
  for (let attempt = 0; ; attempt += 1) {
    const response = await fetch(path, options);
    if (attempt >= busyRetryDelaysMs.length || !(await isBusyAnswer(response))) {
      return response;
    }
    await new Promise((resolve) => setTimeout(resolve, busyRetryDelaysMs[attempt]));
    if (sessionEnds !== asked) {
      return response;
    }
  }
}

function endSession() {
  csrfToken = null;
  sessionEnds += 1;
}

// fetch for the administration API. `body` (any JSON value) is sent as JSON, `raw`
// (a Blob, such as a chosen file) as its bytes; `ifMatch` (a settings document's
// revision) goes in If-Match.
export async function request(path, { method = "GET", body, raw, ifMatch } = {}) {
  const headers = { accept: "application/json" };
  if (changing.has(method) && csrfToken !== null) {
    headers["x-kestrum-csrf"] = csrfToken;
  }
  if (ifMatch !== undefined) {
    headers["if-match"] = `"${ifMatch}"`;
  }
  let payload;
  if (body !== undefined) {
    headers["content-type"] = "application/json";
    payload = JSON.stringify(body);
  } else if (raw !== undefined) {
    headers["content-type"] = "application/octet-stream";
    payload = raw;
  }
  const response = await fetchPastBusy(path, { method, headers, body: payload, credentials: "same-origin" });
  if (response.status === 401) {
    endSession();
    sessionEnded();
  }
  return response;
}

// The JSON body of `response`, or null when it has none.
export async function jsonOf(response) {
  try {
    return await response.json();
  } catch {
    return null;
  }
}

// The error code of a refused request ({"error": code}), or null.
export async function errorCodeOf(response) {
  const body = await jsonOf(response);
  return body !== null && typeof body.error === "string" ? body.error : null;
}

// The text for a refused request: the code's own text when there is one, else the
// text for its status.
export function failureText(texts, status, code) {
  if (code !== null && texts.has(`management.errors.${code}`)) {
    return texts.t(`management.errors.${code}`);
  }
  if (status === 403) {
    return texts.t("management.errors.forbidden");
  }
  if (status === 503) {
    return texts.t("management.errors.unavailable");
  }
  return texts.t("management.errors.failed", { status });
}

function keepToken(session) {
  csrfToken = session.authenticated && !session.bypass ? session.csrfToken : null;
  return session;
}

// The session document: {authenticated, bypass, username, level, csrfToken,
// passwordRequired, sessionTtlSeconds}. Extends a live session. Throws with the status
// when the server answers anything else (401 for a peer outside the exposure).
export async function readSession() {
  const response = await fetchPastBusy(sessionPath, {
    headers: { accept: "application/json" },
    credentials: "same-origin",
  });
  if (!response.ok) {
    throw Object.assign(new Error(`status ${response.status}`), { status: response.status });
  }
  return keepToken(await response.json());
}

// Signs in: {session} on success, {refused: true} for a wrong name or password (or too
// many attempts), {status, code} for any other refusal.
export async function signIn(username, password) {
  const response = await fetch("/api/v1/auth/login", {
    method: "POST",
    headers: { "content-type": "application/json", accept: "application/json" },
    credentials: "same-origin",
    body: JSON.stringify({ username, password }),
  });
  if (response.ok) {
    return { session: keepToken(await response.json()) };
  }
  if (response.status === 401) {
    return { refused: true };
  }
  return { status: response.status, code: await errorCodeOf(response) };
}

export async function signOut() {
  try {
    await request("/api/v1/auth/logout", { method: "POST" });
  } finally {
    endSession();
  }
}
