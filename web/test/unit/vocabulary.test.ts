// The pages' lists of the local server's tags against the server's own declarations: a
// request, reply or result added, renamed or dropped on one side only fails here.
import { describe, expect, it } from "vitest";
import { PAGE_REPLY_TAGS, PAGE_REQUEST_TAGS, QUERY_RESULT_TAGS } from "../../src/shared/messages";
import { serverReplyTags, serverRequestTags, source, wireTag } from "./serverLists";

/** The alternatives of an enum whose tags are written in upper case with underscores. */
function enumNames(text: string, type: string): string[] {
  const m = new RegExp(`KOVIRA_ENUM\\(\\s*${type}\\s*,\\s*adjacent\\(TagCase::screaming_snake\\)\\s*,([^)]*)\\)`).exec(text);
  return m ? m[1].split(",").map((n) => wireTag(n.trim())) : [];
}

describe("the local server's vocabulary", () => {
  it.each<[string, readonly string[], () => string[]]>([
    ["request", PAGE_REQUEST_TAGS, serverRequestTags],
    ["reply", PAGE_REPLY_TAGS, serverReplyTags],
    ["query result", QUERY_RESULT_TAGS, () => enumNames(source("core/src/records/library.cpp"), "QueryResult")],
  ])("the pages know every %s tag of the server and no other", (_, page, server) => {
    const tags = server();
    // Nothing found means the declaration moved or changed its form: this test must follow it.
    expect(tags.length).toBeGreaterThan(10);
    expect([...page].sort()).toEqual([...tags].sort());
  });
});
