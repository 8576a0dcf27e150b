// Browser storage of the pages: the stored local login and the "ZUQ_" keys.

export const LOGIN_KEY = "zuqtoken";
export const PERSIST_PREFIX = "ZUQ_";

export interface UserLogin {
  id?: string;
  username?: string;
  token: string;
  wsToken?: string | null;
  userType?: string;
  exp?: number;
  [k: string]: unknown;
}

function bytesToBase64(bytes: Uint8Array): string {
  let bin = "";
  for (let i = 0; i < bytes.length; i += 0x8000) {
    bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(bin);
}

/** Base64 of the UTF-8 text of the login reply. */
export function encodeLogin(login: unknown): string {
  return bytesToBase64(new TextEncoder().encode(JSON.stringify(login)));
}

/** The stored login, or null when the value is absent or does not decode to a JSON object. */
export function decodeLogin(stored: string | null | undefined): UserLogin | null {
  if (!stored) return null;
  try {
    const bin = atob(stored);
    const bytes = Uint8Array.from(bin, (c) => c.charCodeAt(0));
    const text = new TextDecoder("utf-8", { fatal: true }).decode(bytes);
    const v = JSON.parse(text);
    if (v && typeof v === "object" && !Array.isArray(v)) return v as UserLogin;
  } catch {
    /* falls through */
  }
  return null;
}

export interface KeyStore {
  getItem(k: string): string | null;
  setItem(k: string, v: string): void;
  removeItem(k: string): void;
}

export function pageStorage(): KeyStore | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

/** Reads the stored login; a value that does not decode is replaced by an empty text. */
export function readStoredLogin(store: KeyStore | null = pageStorage()): UserLogin | null {
  if (!store) return null;
  const raw = store.getItem(LOGIN_KEY);
  const login = decodeLogin(raw);
  if (!login && raw) store.setItem(LOGIN_KEY, "");
  return login;
}

export function storeLogin(login: unknown, store: KeyStore | null = pageStorage()): void {
  store?.setItem(LOGIN_KEY, encodeLogin(login));
}

export function clearLogin(store: KeyStore | null = pageStorage()): void {
  store?.removeItem(LOGIN_KEY);
}

export type Persistable = string | number | boolean | null;

/** Converts a stored text to the type of its default. */
export function parsePersisted<T extends Persistable>(raw: string | null | undefined, def: T): T {
  if (raw === null || raw === undefined || raw === "" || raw === "null" || raw === "undefined") return def;
  if (typeof def === "number") {
    const n = Number(raw);
    return (Number.isNaN(n) ? def : n) as T;
  }
  if (typeof def === "boolean") return true as T;
  return raw as T;
}

/** The stored text of a value: false, 0 and null are written as an empty text. */
export function persistedText(v: Persistable | undefined): string {
  if (v === false || v === 0 || v === null || v === undefined) return "";
  return String(v);
}

export function readPersisted<T extends Persistable>(key: string, def: T, store: KeyStore | null = pageStorage()): T {
  return parsePersisted(store?.getItem(PERSIST_PREFIX + key), def);
}

export function writePersisted(key: string, v: Persistable | undefined, store: KeyStore | null = pageStorage()): void {
  store?.setItem(PERSIST_PREFIX + key, persistedText(v));
}

/** The console's first-run settings, stored beside the login. */
export const SETTINGS_KEY = LOGIN_KEY + "_settings";

export interface StoredSettings {
  isFirstRun: boolean;
  shouldShowTutorial: boolean;
}

/** The stored first-run settings; absent, "null", "undefined" or unreadable text gives null. */
export function readStoredSettings(store: KeyStore | null = pageStorage()): StoredSettings | null {
  const raw = store?.getItem(SETTINGS_KEY);
  if (!raw || raw === "null" || raw === "undefined") return null;
  try {
    const v: unknown = JSON.parse(raw);
    if (!v || typeof v !== "object") return null;
    const o = v as Record<string, unknown>;
    return { isFirstRun: o.isFirstRun === true, shouldShowTutorial: o.shouldShowTutorial === true };
  } catch {
    return null;
  }
}

export function storeSettings(v: StoredSettings, store: KeyStore | null = pageStorage()): void {
  store?.setItem(SETTINGS_KEY, JSON.stringify({ isFirstRun: v.isFirstRun, shouldShowTutorial: v.shouldShowTutorial }));
}
