// The page's one events socket (/api/v1/events/ws): the realtime metrics, the operation
// log feed and the console channel's events reach every view through it, so a page keeps
// one connection open however many live parts it shows.
//
// openEventsSocket({url, connect, retryMs, ended}) gives {listen(topic, handler), close()}:
//   listen  subscribes `topic` ("metrics", "log" or "channel") on the first listener and
//           unsubscribes it when the last one leaves; handler(message) gets each server
//           message of the topic, {type, data} ("metrics"; "log_snapshot" and "log";
//           "channel_message"; "unavailable" when the server has no such source), and
//           {type: "subscribed"} once the server has taken the subscription. It returns
//           the function that stops listening.
//   close   ends the socket for good (the page is left or starts over).
// A socket that drops is opened again after `retryMs` with the same topics (so "log"
// begins with a fresh snapshot); one the server closes because the administrator's
// sign-in lapsed calls `ended` instead, and one it closes because it is stopping stays
// closed. `connect(url)` makes the WebSocket (a test gives
// its own).

const topicOfType = {
  metrics: "metrics",
  log_snapshot: "log",
  log: "log",
  channel_message: "channel",
};

export function eventsSocketUrl(location) {
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  return `${scheme}//${location.host}/api/v1/events/ws`;
}

export function openEventsSocket({ url, connect = (where) => new WebSocket(where), retryMs = 2000, ended = () => {} }) {
  const listeners = new Map(); // topic -> Set of handlers
  let socket = null;
  let closed = false;
  let retry = null;

  // How many channel subscriptions wait for their confirming metrics message.
  let pendingConfirm = 0;

  const deliver = (topic, message) => {
    for (const handler of [...(listeners.get(topic) ?? [])]) {
      handler(message);
    }
  };
  const send = (request) => {
    if (socket !== null && socket.readyState === 1) {
      socket.send(JSON.stringify(request));
    }
  };
  // The channel topic answers nothing when subscribed; a metrics subscription in the
  // same request is answered at once, after the channel one was taken, so that answer
  // tells the listeners that channel events now reach them. Metrics that nobody asked
  // for are unsubscribed in the same breath.
  const subscribe = (topics) => {
    if (socket === null || socket.readyState !== 1 || topics.length === 0) {
      return;
    }
    if (!topics.includes("channel")) {
      send({ subscribe: topics });
      return;
    }
    pendingConfirm += 1;
    send({ subscribe: [...topics.filter((topic) => topic !== "metrics"), "metrics"] });
    if (!listeners.has("metrics")) {
      send({ unsubscribe: ["metrics"] });
    }
  };

  const receive = (message) => {
    if (message.type === "unavailable") {
      deliver(message.data?.stream, message);
      return;
    }
    if (message.type === "metrics" && pendingConfirm > 0) {
      pendingConfirm -= 1;
      deliver("channel", { type: "subscribed" });
    }
    if (message.type === "log_snapshot") {
      deliver("log", { type: "subscribed" });
    }
    const topic = topicOfType[message.type];
    if (topic !== undefined) {
      deliver(topic, message);
    }
  };

  const open = () => {
    socket = connect(url);
    socket.addEventListener("open", () => subscribe([...listeners.keys()]));
    socket.addEventListener("message", (event) => {
      let message;
      try {
        message = JSON.parse(event.data);
      } catch {
        return; // the server sends JSON only
      }
      receive(message);
    });
    socket.addEventListener("close", (event) => {
      socket = null;
      pendingConfirm = 0;
      if (closed) {
        return;
      }
      if (event.code === 1008 && event.reason === "admin_authentication_required") {
        closed = true;
        ended();
        return;
      }
      // A server that is stopping has nothing more to send; the page of a restarted
      // server is loaded afresh (the server process section does so).
      if (event.code === 1001) {
        closed = true;
        return;
      }
      retry = setTimeout(open, retryMs);
    });
  };
  open();

  return {
    listen(topic, handler) {
      const first = !listeners.has(topic);
      if (first) {
        listeners.set(topic, new Set());
      }
      listeners.get(topic).add(handler);
      if (first || topic !== "channel") {
        // A later listener of metrics or log wants the current state too: subscribing
        // again answers the latest document, or restarts the feed with a fresh snapshot.
        subscribe([topic]);
      }
      return () => {
        const set = listeners.get(topic);
        if (set === undefined || !set.delete(handler) || set.size > 0) {
          return;
        }
        listeners.delete(topic);
        send({ unsubscribe: [topic] });
      };
    },
    close() {
      closed = true;
      clearTimeout(retry);
      listeners.clear();
      socket?.close();
      socket = null;
    },
  };
}
