// The loads of a view that draws only its newest answer: a load started after another, or
// the view's end, makes the earlier one's response moot.
//
// newestLoad(say, t) gives {send, drop}: send(request) awaits request() and answers its
// response, or null when the server could not be reached (said on the status line through
// `say`) or when a later send or drop() came meanwhile; drop() makes every pending send
// answer null.
export function newestLoad(say, t) {
  let generation = 0;
  return {
    async send(request) {
      const current = ++generation;
      let response;
      try {
        response = await request();
      } catch {
        say(t("management.errors.unreachable"), true);
        return null;
      }
      return current === generation ? response : null;
    },
    drop() {
      generation += 1;
    },
  };
}
