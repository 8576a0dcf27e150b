// The screens before the main layout: welcome after a sign-in error and onboarding.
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
