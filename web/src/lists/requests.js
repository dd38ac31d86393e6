// Sends one change from a list view: the answer when it succeeded; otherwise the reason
// is said in the list's status line (with the server's own explanation when the refusal
// carries one, as a channel command's refusal does) and the answer is null.
export async function sendChange({ t, api }, tools, path, init) {
  let response;
  try {
    response = await api.request(path, init);
  } catch {
    tools.say(t("management.errors.unreachable"), true);
    return null;
  }
  if (!response.ok) {
    tools.say(await refusalText(api, response), true);
    return null;
  }
  return response;
}

// The text for a refused change.
async function refusalText(api, response) {
  const answer = await api.jsonOf(response);
  const code = answer !== null && typeof answer.error === "string" ? answer.error : null;
  const text = api.failureText(response.status, code);
  return typeof answer?.message === "string" ? `${text} ${answer.message}` : text;
}
