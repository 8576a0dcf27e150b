// The local login and logout requests of the console. Like every request of the
// pages they ask for no credentials: the server's CORS answers do not allow them, so
// the desktop window's page (another origin) would see each one refused. A page the
// server served itself sends and keeps its cookie all the same.
import { isObject } from "../shared/messages";
import type { UserLogin } from "../shared/storage";

export interface LoginError {
  error: string;
  message?: string;
}

export type LoginOutcome = { user: UserLogin } | { error: LoginError };

/** Posts the local login: the reply with its token, or the server's (or the page's) refusal. */
export async function postLogin(url: string, username: string, password: string, fetchFn: typeof fetch = fetch): Promise<LoginOutcome> {
  if (!username || !password) return { error: { error: "missing", message: "username or password not set" } };
  try {
    const res = await fetchFn(url, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ username, password }),
    });
    const body: unknown = await res.json();
    if (!isObject(body)) return { error: { error: "unknown" } };
    if (!res.ok || "error" in body) return { error: { error: String(body.error ?? "unknown"), message: typeof body.message === "string" ? body.message : undefined } };
    if (typeof body.token === "string") return { user: body as UserLogin };
    return { error: { error: "unknown" } };
  } catch (e) {
    console.error("LOGIN ERROR:", e instanceof Error ? e.message : "failed");
    return { error: { error: "unknown", message: "login failed" } };
  }
}

export async function logout(url: string, fetchFn: typeof fetch = fetch): Promise<void> {
  try {
    const res = await fetchFn(url);
    if (!res.ok) console.error("error logging out server");
  } catch {
    console.error("error logging out server");
  }
}

const SIGN_IN_ERRORS: Record<string, string> = {
  no_code: "Verification Failed, if this continues please contact support",
  needs_email_verification: "Please check your email to complete signup",
};

/** The welcome screen's message for the "error" parameter of the page's address. */
export function signInErrorMessage(code: string): string {
  const m = SIGN_IN_ERRORS[code];
  if (m) return m;
  console.debug("unknown error", code);
  return "Something went wrong, if this continues please contact support";
}

/** Reads "error" and "error_msg" from the address and removes them from what is shown. */
export function takeSignInError(): string | null {
  if (typeof location === "undefined") return null;
  const url = new URL(location.href);
  const code = url.searchParams.get("error");
  if (code === null && !url.searchParams.has("error_msg")) return null;
  url.searchParams.delete("error");
  url.searchParams.delete("error_msg");
  history.replaceState(history.state, "", url.pathname + (url.search || "") + url.hash);
  return code === null ? null : signInErrorMessage(code);
}
