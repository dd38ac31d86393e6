// Sends one change from a list view: the answer when it succeeded; otherwise the reason
// is said in the list's status line and the answer is null.
export async function sendChange({ t, api }, tools, path, init) {
  let response;
  try {
    response = await api.request(path, init);
  } catch {
    tools.say(t("management.errors.unreachable"), true);
    return null;
  }
  if (!response.ok) {
    tools.say(api.failureText(response.status, await api.errorCodeOf(response)), true);
    return null;
  }
  return response;
}
