// The page's events socket: one connection whatever the views listen to, topics
// subscribed on the first listener and unsubscribed after the last, the channel
// subscription confirmed by the metrics answer that follows it, a dropped socket opened
// again with its topics, a lapsed sign-in ending the page's session, and a stopping
// server's close left closed.
import assert from "node:assert/strict";
import { test } from "node:test";

import { eventsSocketUrl, openEventsSocket } from "../../web/src/events-socket.js";

function fakeServer() {
  const sockets = [];
  const connect = (url) => {
    const handlers = { open: [], message: [], close: [] };
    const socket = {
      url,
      readyState: 0,
      sent: [],
      send(text) {
        this.sent.push(JSON.parse(text));
      },
      close() {
        this.readyState = 3;
      },
      addEventListener(kind, handler) {
        handlers[kind].push(handler);
      },
      open() {
        this.readyState = 1;
        handlers.open.forEach((handler) => handler({}));
      },
      push(message) {
        handlers.message.forEach((handler) => handler({ data: JSON.stringify(message) }));
      },
      drop(code = 1006, reason = "") {
        this.readyState = 3;
        handlers.close.forEach((handler) => handler({ code, reason }));
      },
    };
    sockets.push(socket);
    return socket;
  };
  return { sockets, connect };
}

test("the socket's address follows the page's scheme and host", () => {
  assert.equal(eventsSocketUrl({ protocol: "http:", host: "127.0.0.1:8080" }), "ws://127.0.0.1:8080/api/v1/events/ws");
  assert.equal(eventsSocketUrl({ protocol: "https:", host: "admin.example" }), "wss://admin.example/api/v1/events/ws");
});

test("topics are subscribed once for all their listeners and left after the last", () => {
  const server = fakeServer();
  const events = openEventsSocket({ url: "ws://x/api/v1/events/ws", connect: server.connect, retryMs: 1 });
  const seen = [];
  const stopLog = events.listen("log", (message) => seen.push(["log", message.type]));
  const [socket] = server.sockets;
  socket.open();
  assert.deepEqual(socket.sent, [{ subscribe: ["log"] }]);
  const stopMetrics = events.listen("metrics", (message) => seen.push(["metrics", message.data.sequence]));
  socket.push({ type: "log_snapshot", data: [] });
  socket.push({ type: "metrics", data: { sequence: 4 } });
  socket.push({ type: "log", data: { id: "1:2" } });
  socket.push({ type: "unavailable", data: { error: "observability_unavailable", stream: "log" } });
  assert.deepEqual(seen, [
    ["log", "subscribed"], ["log", "log_snapshot"], ["metrics", 4], ["log", "log"], ["log", "unavailable"],
  ]);
  stopLog();
  stopMetrics();
  assert.deepEqual(socket.sent.slice(1), [{ subscribe: ["metrics"] }, { unsubscribe: ["log"] }, { unsubscribe: ["metrics"] }]);
  assert.equal(server.sockets.length, 1);
});

test("the channel subscription is confirmed by the metrics answer that follows it", () => {
  const server = fakeServer();
  const events = openEventsSocket({ url: "u", connect: server.connect });
  const [socket] = server.sockets;
  socket.open();
  const seen = [];
  events.listen("channel", (message) => seen.push(message.type));
  assert.deepEqual(socket.sent, [{ subscribe: ["channel", "metrics"] }, { unsubscribe: ["metrics"] }]);
  socket.push({ type: "metrics", data: { sequence: 1 } });
  socket.push({ type: "channel_message", data: { kind: "message" } });
  assert.deepEqual(seen, ["subscribed", "channel_message"]);
  events.close();
});

test("a dropped socket comes back with its topics; a lapsed sign-in ends the session", async () => {
  const server = fakeServer();
  let ended = 0;
  const events = openEventsSocket({ url: "u", connect: server.connect, retryMs: 1, ended: () => (ended += 1) });
  events.listen("log", () => {});
  server.sockets[0].open();
  server.sockets[0].drop(1006);
  await new Promise((resolve) => setTimeout(resolve, 20));
  assert.equal(server.sockets.length, 2);
  server.sockets[1].open();
  assert.deepEqual(server.sockets[1].sent, [{ subscribe: ["log"] }]);
  server.sockets[1].drop(1008, "admin_authentication_required");
  await new Promise((resolve) => setTimeout(resolve, 20));
  assert.equal(ended, 1);
  assert.equal(server.sockets.length, 2);
  events.close();
});

test("a socket the stopping server closes stays closed", async () => {
  const server = fakeServer();
  openEventsSocket({ url: "u", connect: server.connect, retryMs: 1 }).listen("metrics", () => {});
  server.sockets[0].open();
  server.sockets[0].drop(1001, "server_stopping");
  await new Promise((resolve) => setTimeout(resolve, 20));
  assert.equal(server.sockets.length, 1);
});
