// The library sync endpoint's replies, read from the whole body.
#include <gtest/gtest.h>

#include "kovira/relay/sync.hpp"
#include "relay_test_support.hpp"

using namespace kovira::relay;
using relay_test::Case;
using relay_test::expect_outcomes;
using relay_test::kIdA;
using relay_test::kIdB;
using relay_test::uuid;
using relay_test::with;
using K = kovira::json::ErrorKind;

namespace {

// The identifiers with their JSON quotes already on, ready to be spliced into a body where a value
// belongs.
const std::string kA = "\"" + kIdA + "\"";
const std::string kB = "\"" + kIdB + "\"";

// Runs each case through the reader. A case that has only a body is expected to be read, and one
// that also names an error kind is expected to fail with that kind.
void expect_bodies(const std::vector<Case>& cases) {
  expect_outcomes(cases, [](const std::string& text) { return read_sync_out_message(text); });
}

// SyncPageResp and SyncComplete share these seven members, so one builder serves both tags. The
// extra text lands inside the inner object after its last member and must therefore begin with a
// comma, as in ,"inserted_ids":null.
std::string page(const std::string& variant, const std::string& extra = "") {
  return R"({")" + variant + R"(":{"sync_id":)" + kA +
         R"(,"cid":7,"page_no":2,"total_pages":3,"total_items":250,"accepted":true,)"
         R"("rejected_reason":null)" +
         extra + "}}";
}

}  // namespace

// Covers the freedom the reader allows: members in another order, fields given as an array in
// declared order, optional members left out or null, and white space around tokens.
TEST(RelaySync, EveryReply) {
  using namespace sync_out;
  struct Row {
    std::string body;
    SyncOutMessages value;
  };
  // Shared by three rows that must give the same value: the plain object, the object with an
  // "inserted_ids" member that this reply does not have and the reader skips, and the array form.
  const SyncPageResp resp{uuid(kIdA), 7, 2, 3, 250, true, std::nullopt};
  // For "inserted_ids", a missing member and null both give no list, while [] gives a list that is
  // present but empty; the comparison keeps those two apart. Each entry is a pair of identifier
  // and number, written as a two-element array. The number 18446744073709551615, the largest in 64
  // unsigned bits, must be read without loss.
  const std::vector<Row> rows = {
      {R"({"AcceptSync":{"sync_id":)" + kA +
           R"(,"cid":18446744073709551615,"items_per_page":100,"total_pages":3,)"
           R"("total_items":250,"removed_items_count":4,"index_id":)" +
           kB + "}}",
       AcceptSync{uuid(kIdA), 18446744073709551615u, 100, 3, 250, 4u, uuid(kIdB)}},
      {R"({"AcceptSync":{"index_id":)" + kB +
           R"(,"total_items":250,"total_pages":3,)"
           R"("items_per_page":100,"cid":1,"sync_id":)" +
           kA + "}}",
       AcceptSync{uuid(kIdA), 1, 100, 3, 250, std::nullopt, uuid(kIdB)}},
      {R"({"RejectSync":{"cid":7,"reason":"busy"}})", RejectSync{7, "busy"}},
      {R"({"RejectSync":[7,"busy"]})", RejectSync{7, "busy"}},
      {R"({"RejectSync":{"cid":7,"reason":""}})", RejectSync{7, ""}},
      {page("SyncPageResp"), resp},
      {page("SyncPageResp", R"(,"inserted_ids":[[)" + kA + ",1]]"), resp},
      {R"({"SyncPageResp":[)" + kA + R"(,7,2,3,250,true,null]})", resp},
      {R"({"SyncPageResp":{"sync_id":)" + kA +
           R"(,"cid":7,"page_no":2,"total_pages":3,"total_items":250,"accepted":false,)"
           R"("rejected_reason":"too big"}})",
       SyncPageResp{uuid(kIdA), 7, 2, 3, 250, false, "too big"}},
      {page("SyncComplete"), SyncComplete{uuid(kIdA), 7, 2, 3, 250, true, std::nullopt}},
      {page("SyncComplete", R"(,"inserted_ids":null)"),
       SyncComplete{uuid(kIdA), 7, 2, 3, 250, true, std::nullopt}},
      {page("SyncComplete", R"(,"inserted_ids":[])"),
       SyncComplete{uuid(kIdA), 7, 2, 3, 250, true, std::nullopt, std::vector<InsertedId>{}}},
      {page("SyncComplete",
            R"(,"inserted_ids":[[)" + kA + ",1],[" + kB + ",18446744073709551615]]"),
       SyncComplete{uuid(kIdA), 7, 2, 3, 250, true, std::nullopt,
                    std::vector<InsertedId>{{uuid(kIdA), 1}, {uuid(kIdB), 18446744073709551615u}}}},
      {R"({"SyncError":{"sync_id":)" + kA + R"(,"cid":7}})",
       SyncError{uuid(kIdA), 7, std::nullopt}},
      {R"({"SyncError":{"sync_id":)" + kA + R"(,"cid":7,"reason":"gone"}})",
       SyncError{uuid(kIdA), 7, "gone"}},
      {"\r\n {\t\"SyncError\" : [" + kA + ",7,null] }\n", SyncError{uuid(kIdA), 7, std::nullopt}},
  };
  for (const auto& r : rows) {
    auto got = read_sync_out_message(r.body);
    // The text after << is evaluated just when the assertion fails, so error() is not called on a
    // successful result. Stopping here also protects the dereference below.
    ASSERT_TRUE(got) << r.body << " -> " << got.error().to_string();
    EXPECT_EQ(*got, r.value) << r.body << " -> " << kovira::codec::debug(*got);
  }
}

// Upper, lower and mixed case, braces, the urn:uuid: prefix and the form without hyphens all give
// one value, so the test compares parsed identifiers and not their spelling.
TEST(RelaySync, SameIdentifierInEveryForm) {
  // Each literal is copied into a std::string because the body is built with +, which cannot join
  // two plain literals.
  for (const std::string id : {
           "67e55044-10b1-426f-9247-bb680e5fe0c8",
           "67E55044-10B1-426F-9247-BB680E5FE0C8",
           "67e55044-10B1-426f-9247-BB680e5fe0c8",
           "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
           "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
           "67e5504410b1426f9247bb680e5fe0c8",
       }) {
    // SyncError can be read with just these two members, so the identifier is the one part that
    // varies between bodies.
    auto r = read_sync_out_message(R"({"SyncError":{"sync_id":")" + id + R"(","cid":1}})");
    ASSERT_TRUE(r) << id << " -> " << r.error().to_string();
    EXPECT_EQ(std::get<sync_out::SyncError>(*r).sync_id, uuid(kIdA)) << id;
  }
  // Hex digits may be upper case but the urn prefix may not. The second entry keeps all 32 digits
  // and moves the first hyphen one place to the left, the third is a digit short, and the fourth
  // ends in g, which is not a hex digit.
  for (const std::string id : {
           "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
           "67e5504-410b1-426f-9247-bb680e5fe0c8",
           "67e55044-10b1-426f-9247-bb680e5fe0c",
           "67e55044-10b1-426f-9247-bb680e5fe0cg",
           "",
       }) {
    auto r = read_sync_out_message(R"({"SyncError":{"sync_id":")" + id + R"(","cid":1}})");
    ASSERT_FALSE(r) << id;
    // The member is still a proper JSON string, even when empty, so the failure must be BadUuid
    // and not WrongType.
    EXPECT_EQ(r.error().kind, K::BadUuid) << id;
    EXPECT_NE(r.error().message.find("UUID parsing failed"), std::string::npos);
  }
}

// Many rows replace one piece of a valid body, so the expected kind can be traced to that one
// change.
TEST(RelaySync, Failures) {
  // The optional "removed_items_count" is left out here, which lets a row below add it twice. The
  // first row reads this body unchanged, to show that the later failures come from the edits.
  const std::string accept = R"({"AcceptSync":{"sync_id":)" + kA +
                             R"(,"cid":1,"items_per_page":100,"total_pages":3,"total_items":250,)"
                             R"("index_id":)" +
                             kB + "}}";
  // total_pages holds 32 bits: 4294967295 fits and 4294967296 is OutOfRange. A negative integer is
  // OutOfRange too, but 1.0 and 1e2 are WrongType. Unknown members may hold a value of a type that
  // would be wrong elsewhere, yet their JSON must still be well formed. A repeated key fails even
  // when its first value was null. For RejectSync, an array that is too short gives WrongLength
  // and one that is too long gives Syntax, whereas an inserted pair gives WrongLength both ways. A
  // bare "SyncError" is a known tag without content, hence WrongType, while "Nope" is UnknownTag.
  expect_bodies({
      {accept},
      {with(accept, R"(,"index_id":)" + kB, ""), K::MissingKey},
      {with(accept, R"("cid":1)", R"("cid":1.0)"), K::WrongType},
      {with(accept, R"("cid":1)", R"("cid":"1")"), K::WrongType},
      {with(accept, R"("cid":1)", R"("cid":-1)"), K::OutOfRange},
      {with(accept, R"("cid":1)", R"("cid":-0)"), K::WrongType},
      {with(accept, R"("cid":1)", R"("cid":1e2)"), K::WrongType},
      {with(accept, R"("cid":1)", R"("cid":null)"), K::WrongType},
      {with(accept, R"("cid":1)", R"("cid":true)"), K::WrongType},
      {with(accept, R"("total_pages":3)", R"("total_pages":4294967296)"), K::OutOfRange},
      {with(accept, R"("total_pages":3)", R"("total_pages":4294967295)")},
      {with(accept, R"("total_items":250)", R"("total_items":18446744073709551615)")},
      // A number past 64 bits is read as a floating one.
      {with(accept, R"("total_items":250)", R"("total_items":18446744073709551616)"), K::WrongType},
      {with(accept, R"("cid":1)", R"("cid":1,"page_no":2,"accepted":"x")")},
      {with(accept, R"("cid":1)", R"("Cid":1)"), K::MissingKey},
      {with(accept, R"("cid":1)", R"("cid":1,"cid":1)"), K::RepeatedKey},
      {with(accept, R"("cid":1)",
            R"("removed_items_count":null,"cid":1,)"
            R"("removed_items_count":2)"),
       K::RepeatedKey},
      {with(accept, R"("cid":1)", R"("cid":1,"x":[1,)"), K::Syntax},
      {R"({"RejectSync":{"cid":7}})", K::MissingKey},
      {R"({"RejectSync":{"cid":7,"reason":null}})", K::WrongType},
      {R"({"RejectSync":[7]})", K::WrongLength},
      {R"({"RejectSync":[7,"busy",1]})", K::Syntax},
      {R"({"RejectSync":"busy"})", K::WrongType},
      {R"({"RejectSync":null})", K::WrongType},
      {with(page("SyncPageResp"), R"("accepted":true)", R"("accepted":null)"), K::WrongType},
      {with(page("SyncPageResp"), R"("accepted":true)", R"("accepted":1)"), K::WrongType},
      {R"({"SyncPageResp":[)" + kA + R"(,7,2,3,250,true]})", K::WrongLength},
      {page("SyncComplete", R"(,"inserted_ids":[[)" + kA + "]]"), K::WrongLength},
      {page("SyncComplete", R"(,"inserted_ids":[[)" + kA + ",1,2]]"), K::WrongLength},
      {page("SyncComplete", R"(,"inserted_ids":[{"id":)" + kA + R"(,"number":1}])"), K::WrongType},
      {page("SyncComplete", R"(,"inserted_ids":[[1,)" + kA + "]]"), K::WrongType},
      {page("SyncComplete", R"(,"inserted_ids":[null])"), K::WrongType},
      {page("SyncComplete", R"(,"inserted_ids":{})"), K::WrongType},
      {R"({"syncError":{"sync_id":)" + kA + R"(,"cid":7}})", K::UnknownTag},
      {R"({"Sync":{}})", K::UnknownTag},
      {R"({"":{}})", K::UnknownTag},
      {R"("SyncError")", K::WrongType},
      {R"("Nope")", K::UnknownTag},
      {R"({"RejectSync":{"cid":7,"reason":"a"},"RejectSync":{"cid":7,"reason":"a"}})",
       K::WrongType},
      {R"({"RejectSync":{"cid":7,"reason":"a"})", K::Syntax},
      {R"({"RejectSync":{"cid":7,"reason":"a"}} x)", K::Syntax},
      {R"({"RejectSync":{"cid":7,"reason":"a"}}{})", K::Syntax},
      {R"({})", K::WrongType},
      {R"([])", K::WrongType},
      {"null", K::WrongType},
      {"", K::Syntax},
      {"   ", K::Syntax},
      {"{oops}", K::Syntax},
  });
}

TEST(RelaySync, DiagnosticForm) {
  // The list is filled so that the text shows an optional that holds a value next to
  // rejected_reason, which holds none.
  sync_out::SyncComplete done{
      uuid(kIdA), 7, 2, 3, 250, true, std::nullopt, std::vector<InsertedId>{{uuid(kIdB), 9}}};
  // The text starts with the name of the reply held, without the name of the variant around it.
  // Identifiers appear without quotes, and the inserted pair appears in parentheses.
  EXPECT_EQ(kovira::codec::debug(SyncOutMessages(done)),
            "SyncComplete { sync_id: 67e55044-10b1-426f-9247-bb680e5fe0c8, cid: 7, page_no: 2, "
            "total_pages: 3, total_items: 250, accepted: true, rejected_reason: None, "
            "inserted_ids: Some([(a1a2a3a4-b1b2-c1c2-d1d2-d3d4d5d6d7d8, 9)]) }");
  // Strings are quoted in this form, unlike identifiers.
  EXPECT_EQ(kovira::codec::debug(SyncOutMessages(sync_out::RejectSync{1, "busy"})),
            "RejectSync { cid: 1, reason: \"busy\" }");
}

TEST(RelaySync, RequestsAreWrittenCompactInTheirKeyOrder) {
  using namespace sync_in;
  // The title contains quotes, so escaping is also checked inside a nested list. The empty tags
  // must still be written, as "".
  kovira::SyncSong song{12, "Dancing \"Queen\"", "ABBA", "ab12", 231000, "",
                        kovira::SongMediaKind::Mp3Cdg};
  // The user is passed as plain text while the database and index identifiers are parsed first,
  // yet both kinds end up as quoted strings.
  const StartSync start{1, kIdA, uuid(kIdB), uuid(kIdA), 1700000000, "", 250, true};
  EXPECT_EQ(kovira::codec::to_json(SyncInMessages(start)),
            R"({"StartSync":{"cid":1,"user_id":)" + kA + R"(,"db_id":)" + kB +
                R"(,"index":)" + kA +
                R"(,"last_time":1700000000,"last_sync_id":"","total_items":250,"clear_items":true}})");
  StartSync no_index = start;
  // Clearing the index on a copy leaves the other fields as they were checked above, so a search
  // for this one member is enough. It has to be written as null and not dropped.
  no_index.index.reset();
  EXPECT_NE(kovira::codec::to_json(SyncInMessages(no_index)).find(R"("index":null)"),
            std::string::npos);
  // This variable hides the helper function of the same name for the rest of the test. Page number
  // 0 has to be written like any other number, and the items per page are written as given,
  // although the list holds a single song.
  const SyncPage page{uuid(kIdB), 1, 0, 100, 3, 250, {song}, true, uuid(kIdA)};
  EXPECT_EQ(kovira::codec::to_json(SyncInMessages(page)),
            R"({"SyncPage":{"sync_id":)" + kB +
                R"(,"cid":1,"page_no":0,"items_per_page":100,"total_pages":3,"total_items":250,)"
                R"("data":[{"local_id":12,"title":"Dancing \"Queen\"","artist":"ABBA","hash":"ab12",)"
                R"("duration":231000,"local_tags":"","media_type":"mp3cdg"}],"has_more":true,)"
                R"("index_id":)" +
                kA + "}}");
}
