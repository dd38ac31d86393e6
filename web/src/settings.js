// The settings view: who may reach the administration (exposure, password, the
// administrator's credential) and restarting or stopping the server.
import { apiFetch } from "./session.js";

const accessPath = "/api/v1/admin/settings/admin-access";
const processPath = "/api/v1/admin/server-process";

const errorTexts = {
  admin_password_required: "A password is required for this choice.",
  admin_username_required: "Enter a user name with the password.",
  external_admin_password_required: "Access from anywhere needs a password.",
  admin_username_invalid: "This user name cannot be used.",
  admin_password_invalid: "The password must be 1 to 1024 characters without control characters.",
  already_stopping: "The server is already stopping.",
  restart_failed: "The server could not be restarted.",
};

function errorText(code, status) {
  return errorTexts[code] ?? `The request failed (${code ?? `status ${status}`}).`;
}

async function errorOf(response) {
  try {
    return (await response.json()).error;
  } catch {
    return undefined;
  }
}

function field(text, input) {
  const label = document.createElement("label");
  label.textContent = text;
  label.append(input);
  return label;
}

async function renderAccess(section) {
  const heading = document.createElement("h2");
  heading.textContent = "Administration access";
  const exposure = document.createElement("select");
  for (const [value, text] of [
    ["loopback", "This computer only"],
    ["lan", "The local network"],
    ["external", "Anywhere"],
  ]) {
    const option = document.createElement("option");
    option.value = value;
    option.textContent = text;
    exposure.append(option);
  }
  const required = document.createElement("input");
  required.type = "checkbox";
  const username = document.createElement("input");
  username.autocomplete = "username";
  const password = document.createElement("input");
  password.type = "password";
  password.autocomplete = "new-password";
  const message = document.createElement("p");
  message.setAttribute("role", "status");
  const save = document.createElement("button");
  save.type = "submit";
  save.textContent = "Save";
  const form = document.createElement("form");
  form.append(
    field("Reachable from", exposure),
    field("Require a password", required),
    field("User name (leave empty to keep)", username),
    field("New password (leave empty to keep)", password),
    message,
    save,
  );
  section.replaceChildren(heading, form);

  const show = (state) => {
    exposure.value = state.exposure;
    required.checked = state.passwordConfigured;
    message.className = "";
    message.textContent = state.restartRequired
      ? "The running server still applies the previous access setting."
      : "";
  };
  const current = await apiFetch(accessPath);
  if (!current.ok) {
    message.className = "error";
    message.textContent = errorText(await errorOf(current), current.status);
    return;
  }
  show(await current.json());

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    save.disabled = true;
    try {
      const response = await apiFetch(accessPath, {
        method: "PUT",
        headers: { "content-type": "application/json" },
        body: JSON.stringify({
          exposure: exposure.value,
          passwordEnabled: required.checked,
          username: username.value,
          password: password.value,
        }),
      });
      if (!response.ok) {
        message.className = "error";
        message.textContent = errorText(await errorOf(response), response.status);
        return;
      }
      password.value = "";
      show(await response.json());
      message.textContent ||= "Saved.";
    } finally {
      save.disabled = false;
    }
  });
}

async function renderProcess(section) {
  const heading = document.createElement("h2");
  heading.textContent = "Server process";
  const users = document.createElement("p");
  const message = document.createElement("p");
  message.setAttribute("role", "status");
  const restart = document.createElement("button");
  restart.textContent = "Restart";
  const stop = document.createElement("button");
  stop.textContent = "Stop";
  section.replaceChildren(heading, users, restart, stop, message);

  const status = await apiFetch(processPath);
  const count = status.ok ? (await status.json()).connectedUsers : null;
  users.textContent =
    count === null ? "The number of connected users is unavailable." : `${count} users connected.`;

  const act = async (action, question, done) => {
    const who = count === null ? "Connected users" : `The ${count} connected users`;
    if (!window.confirm(`${question} ${who} will be disconnected.`)) {
      return;
    }
    const response = await apiFetch(`${processPath}/${action}`, { method: "POST" });
    message.className = response.ok ? "" : "error";
    message.textContent = response.ok ? done : errorText(await errorOf(response), response.status);
  };
  restart.addEventListener("click", () =>
    act("restart", "Restart the server?", "The server is restarting; reload this page shortly."),
  );
  stop.addEventListener("click", () => act("shutdown", "Stop the server?", "The server is stopping."));
}

export function render(main) {
  main.replaceChildren();
  const heading = document.createElement("h1");
  heading.textContent = "Settings";
  const access = document.createElement("section");
  const process = document.createElement("section");
  main.append(heading, access, process);
  renderAccess(access);
  renderProcess(process);
}
