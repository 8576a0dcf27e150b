// Fixed values and addresses shared by the player and the host console.

export const ROOM_ID = "5";
export const SERVER_PORT = "22280";
/** Fixed token that the pages put into the WebSocket query; it identifies the page build, not a user. */
export const PAGE_TOKEN = "tid.91742";
export const GROUP_ID = "4f7a2c91-6be3-48d0-a5c2-7e19d3b60f48";
/** The host console's fixed WebSocket token; like the player's, it grants nothing. */
export const CONSOLE_TOKEN = "xpy.91742";
export const NIL_ID = "00000000-0000-0000-0000-000000000000";

declare const __GUEST_APP_URL__: string | undefined;
declare const __MAKER_API_BASE__: string | undefined;

/** Base of the guests' join address (ends in "/"). Set at build time. */
export const GUEST_APP_URL: string =
  typeof __GUEST_APP_URL__ === "string" ? __GUEST_APP_URL__ : "https://guests.kovira.app/";
/** Base of the player-token login address (ends in "kvr/"). Set at build time. */
export const MAKER_API_BASE: string =
  typeof __MAKER_API_BASE__ === "string" ? __MAKER_API_BASE__ : "https://api.kovira.app/kvr/";

declare const __MAKER_SITE_BASE__: string | undefined;
declare const __DEFAULT_LOCAL_USER__: string | undefined;
declare const __DEFAULT_LOCAL_CODE__: string | undefined;

/** The maker's web site (ends in "/"); the console's sign-in fallback starts there. Set at build time. */
export const MAKER_SITE_BASE: string =
  typeof __MAKER_SITE_BASE__ === "string" ? __MAKER_SITE_BASE__ : "https://www.kovira.app/";
/** The local login a new installation starts with, as the home panel shows it. Set at build time. */
export const DEFAULT_LOCAL_USER: string = typeof __DEFAULT_LOCAL_USER__ === "string" ? __DEFAULT_LOCAL_USER__ : "admin";
export const DEFAULT_LOCAL_CODE: string = typeof __DEFAULT_LOCAL_CODE__ === "string" ? __DEFAULT_LOCAL_CODE__ : "karaoke";

/** The guest app address as shown beside the QR code: its host name and "/". */
export function guestAppDisplayAddress(url: string = GUEST_APP_URL): string {
  try {
    return new URL(url).hostname + "/";
  } catch {
    return url;
  }
}

export interface PageLocation {
  protocol: string;
  host: string; // host name with the port, as location.host gives it
}

export interface ServerAddresses {
  httpBase: string;
  appInfoUrl: string;
  loginUrl: string;
  loginCheckUrl: string;
  wsUrl: string;
  /**
   * Whether the page was served by the server it talks to. Only then do its requests
   * carry the server's login cookie: the desktop window's pages come from the shell's
   * own scheme and keep their login as the stored reply alone.
   */
  sameOrigin: boolean;
}

/** What the desktop shell puts into its windows before a page runs. */
export interface ShellBridge {
  /** The port the local server actually listens on. */
  port?: number;
  /** Runs one of the shell's window commands; rejects with the shell's error. */
  invoke?(command: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Opens an address with the system's default program. */
  openUrl?(url: string): Promise<unknown>;
}

declare global {
  var __KOVIRA_SHELL__: ShellBridge | undefined;
}

/** The desktop shell's bridge, when the page runs in one of its windows. */
export function shellBridge(): ShellBridge | null {
  const b = typeof globalThis === "undefined" ? undefined : globalThis.__KOVIRA_SHELL__;
  return b && typeof b === "object" ? b : null;
}

/** The port the shell handed to its window, when it is a usable one. */
export function shellPort(bridge: ShellBridge | null = shellBridge()): number | null {
  const p = bridge?.port;
  return typeof p === "number" && Number.isInteger(p) && p > 0 && p < 65536 ? p : null;
}

/**
 * Where the page reaches the local server. In a desktop window the shell names the port
 * and the server is on this machine; a page served over http(s) talks to the server
 * that served it (same host and port); a page with neither falls back to the local
 * server's default port.
 */
export function serverAddresses(loc: PageLocation, token: string = PAGE_TOKEN, injectedPort: number | null = shellPort()): ServerAddresses {
  let httpBase: string;
  let wsBase: string;
  if (injectedPort !== null) {
    httpBase = `http://localhost:${injectedPort}`;
    wsBase = `ws://localhost:${injectedPort}`;
  } else if ((loc.protocol === "http:" || loc.protocol === "https:") && loc.host) {
    httpBase = `${loc.protocol}//${loc.host}`;
    wsBase = `${loc.protocol === "https:" ? "wss:" : "ws:"}//${loc.host}`;
  } else {
    httpBase = `http://localhost:${SERVER_PORT}`;
    wsBase = `ws://localhost:${SERVER_PORT}`;
  }
  return {
    httpBase,
    appInfoUrl: `${httpBase}/getinfo/${ROOM_ID}`,
    loginUrl: `${httpBase}/login/${ROOM_ID}`,
    loginCheckUrl: `${httpBase}/logincheck/${ROOM_ID}`,
    wsUrl: `${wsBase}/ws/${ROOM_ID}?loc_id=${NIL_ID}&token=${token}`,
    sameOrigin: `${loc.protocol}//${loc.host}` === httpBase,
  };
}

export function currentAddresses(token: string = PAGE_TOKEN): ServerAddresses {
  return serverAddresses(typeof location === "undefined" ? { protocol: "", host: "" } : location, token);
}

/** Sets the group-id cookie that the local server's CORS layer expects. */
export function setGroupCookie(name: string): void {
  if (typeof document !== "undefined") document.cookie = `${name}=${GROUP_ID}; path=/`;
}

/** Addresses the host console navigates to or opens, all on the local server it talks to. */
export function consoleLinks(httpBase: string, inShell: boolean = shellBridge() !== null) {
  return {
    signUp: (nowMs: number, hostName: string) => `${httpBase}/loginservice?w=${ROOM_ID}&d=${nowMs}&hn=${encodeURIComponent(hostName)}`,
    signIn: (nowMs: number, hostName: string) => `${httpBase}/loginservice?w=${ROOM_ID}&d=${nowMs}&hn=${encodeURIComponent(hostName)}&action=login`,
    account: (nowMs: number) => `${httpBase}/accountservice?w=${ROOM_ID}&d=${nowMs}`,
    makerSignIn: `${MAKER_SITE_BASE}kvr/signup/?action=signin&wsid=${ROOM_ID}&ist=${inShell ? "1" : "0"}&next_sessions=1`,
    player: `${httpBase}/player/`,
  };
}
