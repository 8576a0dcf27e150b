// Fixed values and addresses shared by the player and the host console.

export const ROOM_ID = "5";
export const SERVER_PORT = "22280";
/** Fixed token that the pages put into the WebSocket query; it identifies the page build, not a user. */
export const PAGE_TOKEN = "tid.91742";
export const GROUP_ID = "4f7a2c91-6be3-48d0-a5c2-7e19d3b60f48";
export const NIL_ID = "00000000-0000-0000-0000-000000000000";

declare const __GUEST_APP_URL__: string | undefined;
declare const __MAKER_API_BASE__: string | undefined;

/** Base of the guests' join address (ends in "/"). Set at build time. */
export const GUEST_APP_URL: string =
  typeof __GUEST_APP_URL__ === "string" ? __GUEST_APP_URL__ : "https://guests.kovira.app/";
/** Base of the player-token login address (ends in "kvr/"). Set at build time. */
export const MAKER_API_BASE: string =
  typeof __MAKER_API_BASE__ === "string" ? __MAKER_API_BASE__ : "https://api.kovira.app/kvr/";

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
  wsUrl: string;
}

/**
 * Where the page reaches the local server. A page served over http(s) talks to the
 * server that served it (same host and port); a page without such an origin (the
 * desktop window's embedded copy) falls back to the local server's default port.
 */
export function serverAddresses(loc: PageLocation): ServerAddresses {
  let httpBase: string;
  let wsBase: string;
  if ((loc.protocol === "http:" || loc.protocol === "https:") && loc.host) {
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
    wsUrl: `${wsBase}/ws/${ROOM_ID}?loc_id=${NIL_ID}&token=${PAGE_TOKEN}`,
  };
}

export function currentAddresses(): ServerAddresses {
  return serverAddresses(typeof location === "undefined" ? { protocol: "", host: "" } : location);
}

/** Sets the group-id cookie that the local server's CORS layer expects. */
export function setGroupCookie(name: string): void {
  if (typeof document !== "undefined") document.cookie = `${name}=${GROUP_ID}; path=/`;
}
