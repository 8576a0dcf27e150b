// The screens before the main layout: welcome after a sign-in error, onboarding and the local login.
import { useState } from "preact/hooks";
import { consoleLinks } from "../shared/config";

export function Welcome(props: { message: string; isFirstRun: boolean; httpBase: string; version: string | null; publishVersion: string | null }) {
  const links = consoleLinks(props.httpBase);
  const host = typeof location === "undefined" ? "localhost" : location.hostname;
  return (
    <div class="welcome">
      <h1>
        Kovira {!props.isFirstRun && "Welcome Back"}
      </h1>
      <p class="welcome-error">{props.message}</p>
      <div class="row">
        <button class="primary" onClick={() => location.assign(links.signUp(Date.now(), host))}>
          Sign Up
        </button>
        <button onClick={() => location.assign(links.signIn(Date.now(), host))}>Sign In</button>
      </div>
      <small class="version">
        {props.publishVersion ?? ""} {props.version ?? ""}
      </small>
    </div>
  );
}

export function Onboarding(props: { onDone: () => void }) {
  return (
    <div class="onboarding" onClick={props.onDone}>
      <h1>Welcome</h1>
      <p>...</p>
      <p class="hint">Click to continue</p>
    </div>
  );
}

export function LoginForm(props: { disabled: boolean; error: string | null; onSubmit: (u: string, p: string) => void }) {
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [formError, setFormError] = useState<string | null>(null);
  return (
    <div class="loginpage">
      {props.disabled && <h2>Disabled</h2>}
      <form
        class="loginform"
        onSubmit={(e) => {
          e.preventDefault();
          if (!username || !password) {
            setFormError("Username and password are required");
            return;
          }
          setFormError(null);
          props.onSubmit(username, password);
        }}
      >
        <label>
          Username
          <input name="username" type="text" placeholder="username" autocomplete="username" value={username} onInput={(e) => setUsername(e.currentTarget.value)} />
        </label>
        <label>
          Local Password
          <input name="password" type="password" placeholder="*******" autocomplete="current-password" value={password} onInput={(e) => setPassword(e.currentTarget.value)} />
        </label>
        <button type="submit">Submit</button>
        {(formError ?? props.error) && <div class="loginerror">{formError ?? props.error}</div>}
      </form>
    </div>
  );
}
