// The local server's own declarations of its tags, read from its sources: the pages' tests
// hold the pages' lists and handlers to them.
import fs from "node:fs";
import { fileURLToPath } from "node:url";

/** A source file of the repository, by its path from the top. */
export const source = (file: string) => fs.readFileSync(fileURLToPath(new URL("../../../" + file, import.meta.url)), "utf8");

/** A declared name as the server's codec writes its tag: "GetLoginCbUrl" is "GET_LOGIN_CB_URL". */
export const wireTag = (name: string) => name.replace(/(?!^)([A-Z])/g, "_$1").toUpperCase();

/**
 * The names a list macro declares: the lines of its definition, each UNIT(...) or VALUE(...)
 * whose argument at `nameAt` is the name (after the request's class, or first for a reply).
 */
export function listNames(text: string, macro: string, nameAt: number): string[] {
  const lines = text.split("\n");
  const at = lines.findIndex((l) => l.startsWith(`#define ${macro}(`));
  if (at < 0) return [];
  const body: string[] = [];
  for (let i = at; i < lines.length; i++) {
    body.push(lines[i]);
    if (!lines[i].trimEnd().endsWith("\\")) break;
  }
  const entry = new RegExp(String.raw`\b(?:UNIT|VALUE)\(\s*(?:\w+\s*,\s*){${nameAt}}(\w+)`, "g");
  return [...body.join("\n").matchAll(entry)].map((m) => m[1]);
}

/** The wire tags of the pages' requests, in their declaration's order. */
export const serverRequestTags = () => listNames(source("core/include/kovira/pages/request_action.hpp"), "KOVIRA_PAGE_REQUESTS", 1).map(wireTag);

/** The wire tags of the replies to the pages, in their declaration's order. */
export const serverReplyTags = () => listNames(source("core/include/kovira/pages/response_action.hpp"), "KOVIRA_PAGE_REPLIES", 0).map(wireTag);
