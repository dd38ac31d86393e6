// The sign-in form, shown instead of the page while no administrator is admitted.
import { signIn } from "./session.js";

export function renderSignIn(root, onSignedIn) {
  root.replaceChildren();
  const form = document.createElement("form");
  form.className = "sign-in";
  const heading = document.createElement("h1");
  heading.textContent = "Sign in";
  const name = labelled("User name", "text", "username");
  const password = labelled("Password", "password", "current-password");
  const message = document.createElement("p");
  message.className = "error";
  message.setAttribute("role", "alert");
  const submit = document.createElement("button");
  submit.type = "submit";
  submit.textContent = "Sign in";
  form.append(heading, name.label, password.label, message, submit);
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    submit.disabled = true;
    message.textContent = "";
    try {
      const session = await signIn(name.input.value, password.input.value);
      if (session === null) {
        message.textContent = "The user name or password is wrong, or too many attempts were made. Try again later.";
        password.input.value = "";
        return;
      }
      onSignedIn(session);
    } catch (error) {
      message.textContent = `Signing in is not possible now (${error.message}).`;
    } finally {
      submit.disabled = false;
    }
  });
  root.append(form);
  name.input.focus();
}

function labelled(text, type, autocomplete) {
  const label = document.createElement("label");
  label.textContent = text;
  const input = document.createElement("input");
  input.type = type;
  input.name = autocomplete;
  input.autocomplete = autocomplete;
  input.required = true;
  label.append(input);
  return { label, input };
}
