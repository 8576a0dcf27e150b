// The pages' lists of the local server's tags against the server's own declarations: a
// request, reply or result added, renamed or dropped on one side only fails here.
import fs from "node:fs";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { PAGE_REPLY_TAGS, PAGE_REQUEST_TAGS, QUERY_RESULT_TAGS } from "../../src/shared/messages";

const source = (file: string) => fs.readFileSync(fileURLToPath(new URL("../../../" + file, import.meta.url)), "utf8");

/** A declared name as the server's codec writes its tag: "GetLoginCbUrl" is "GET_LOGIN_CB_URL". */
const wireTag = (name: string) => name.replace(/(?!^)([A-Z])/g, "_$1").toUpperCase();

/** The names of the request list macro: the lines of its definition, each UNIT(class, Name) or VALUE(class, Name, Payload). */
function requestNames(text: string): string[] {
  const lines = text.split("\n");
  const at = lines.findIndex((l) => l.startsWith("#define KOVIRA_PAGE_REQUESTS("));
  if (at < 0) return [];
  const body: string[] = [];
  for (let i = at; i < lines.length; i++) {
    body.push(lines[i]);
    if (!lines[i].trimEnd().endsWith("\\")) break;
  }
  return [...body.join("\n").matchAll(/\b(?:UNIT|VALUE)\(\s*\w+\s*,\s*(\w+)/g)].map((m) => m[1]);
}

/** The alternatives of an enum whose tags are written in upper case with underscores. */
function enumNames(text: string, type: string): string[] {
  const m = new RegExp(`KOVIRA_ENUM\\(\\s*${type}\\s*,\\s*adjacent\\(TagCase::screaming_snake\\)\\s*,([^)]*)\\)`).exec(text);
  return m ? m[1].split(",").map((n) => n.trim()) : [];
}

describe("the local server's vocabulary", () => {
  it.each<[string, readonly string[], () => string[]]>([
    ["request", PAGE_REQUEST_TAGS, () => requestNames(source("core/include/kovira/pages/request_action.hpp"))],
    ["reply", PAGE_REPLY_TAGS, () => enumNames(source("core/src/pages/response_action.cpp"), "ResponseAction")],
    ["query result", QUERY_RESULT_TAGS, () => enumNames(source("core/src/records/library.cpp"), "QueryResult")],
  ])("the pages know every %s tag of the server and no other", (_, page, server) => {
    const names = server();
    // Nothing found means the declaration moved or changed its form: this test must follow it.
    expect(names.length).toBeGreaterThan(10);
    expect([...page].sort()).toEqual(names.map(wireTag).sort());
  });
});
