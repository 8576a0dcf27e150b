// The embedded pages and the compression layer.
#include "server_fixture.hpp"

#include "../src/compression.hpp"
#include "kovira/http/static_pages.hpp"

#include <brotli/decode.h>
#include <openssl/sha.h>
#include <zlib.h>

namespace kovira::http::testing {
namespace {

using bhttp::verb;

// Decodes a whole zlib stream in one call. The window_bits value picks the wrapper: 31 is 16 + 15,
// a gzip wrapper with a 32 KiB window, and 15 is a zlib wrapper with the same window.
std::string inflate_all(const std::string& in, int window_bits) {
  z_stream z{};
  inflateInit2(&z, window_bits);
  // The output buffer cannot grow, so it must hold the whole result at once: 100 bytes of input
  // get room for 3024. An asset that compresses better than this bound would come back as "<bad
  // stream>" although its data is valid.
  std::string out(in.size() * 20 + 1024, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  // Z_STREAM_END is reported only after the trailer and its checksum are verified, so a truncated
  // or damaged body yields the marker text and fails the caller's comparison.
  return rc == Z_STREAM_END ? out : "<bad stream>";
}

std::string unbrotli(const std::string& in) {
  std::string out(in.size() * 30 + 1024, '\0');
  // Goes in as the buffer's capacity and comes out as the decoded length, which the resize below
  // relies on.
  std::size_t size = out.size();
  if (BrotliDecoderDecompress(in.size(), reinterpret_cast<const uint8_t*>(in.data()), &size,
                              reinterpret_cast<uint8_t*>(out.data())) !=
      BROTLI_DECODER_RESULT_SUCCESS)
    return "<bad stream>";
  out.resize(size);
  return out;
}

// Undoes the coding that the reply itself names, so tests can compare the result with the embedded
// bytes. A reply with no coding, or one not listed here, gives its body unchanged.
std::string decode(const Reply& r) {
  const std::string c = r.header("content-encoding");
  if (c == "br") return unbrotli(r.body);
  if (c == "gzip") return inflate_all(r.body, 31);
  // In HTTP, "deflate" means the zlib wrapper, hence 15; a raw deflate stream without that wrapper
  // would fail here.
  if (c == "deflate") return inflate_all(r.body, 15);
  return r.body;
}

TEST(EmbeddedPages, HoldEveryListedPathWithItsDigest) {
  // The count is pinned, so adding or removing an embedded page means changing this number too.
  EXPECT_EQ(embedded_asset_count(), 27u);
  for (std::size_t i = 0; i < embedded_asset_count(); ++i) {
    const EmbeddedAsset a = embedded_asset_at(i);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(a.bytes.data()), a.bytes.size(), digest);
    EXPECT_TRUE(std::equal(std::begin(digest), std::end(digest), a.sha256.begin())) << a.path;
  }
  // The same image is embedded under two paths. The second lookup uses a backslash and must still
  // find it.
  const auto root = embedded_asset_get("mc-sm.svg");
  const auto assets = embedded_asset_get("assets\\mc-sm.svg");
  ASSERT_TRUE(root && assets);
  EXPECT_EQ(root->sha256, assets->sha256);
  // Lookup is case-sensitive and takes no leading slash; a request target has to go through
  // static_file_path first.
  EXPECT_FALSE(embedded_asset_get("Assets/player.js"));
  EXPECT_FALSE(embedded_asset_get("/assets/player.js"));
  EXPECT_TRUE(embedded_asset_get("assets/player.js"));
}

// The path rows cover a dropped query, stripped leading slashes and "static/" segments: these
// vanish from a path that starts with one, but stay in a path under assets/.
TEST(EmbeddedPages, StaticPathAndContentTypeRules) {
  struct Case {
    std::string target, path;
  };
  for (const auto& c : std::vector<Case>{{"/assets/player.js?v=2", "assets/player.js"},
                                         {"", ""},
                                         {"//index.html", "index.html"},
                                         {"/static/a/static/b", "a/b"},
                                         {"/assets/static/player.js", "assets/static/player.js"}})
    EXPECT_EQ(static_file_path(c.target), c.path) << c.target;
  struct Type {
    std::string path, type;
  };
  // The extension is matched without regard to case and only within the last path component, so
  // "dir.mp3/noext" falls back to application/octet-stream.
  for (const auto& t : std::vector<Type>{{"a.html", "text/html"},
                                         {"a.js", "application/javascript"},
                                         {"a.css", "text/css"},
                                         {"a.svg", "image/svg+xml"},
                                         {"a.woff", "application/font-woff"},
                                         {"a.woff2", "font/woff2"},
                                         {"/m/SONG.MP3", "audio/mpeg"},
                                         {"/m/clip.Mp4", "video/mp4"},
                                         {"x.zip", "application/zip"},
                                         {"x.cdg", "application/octet-stream"},
                                         {"x.lrc", "application/octet-stream"},
                                         {"noext", "application/octet-stream"},
                                         {"dir.mp3/noext", "application/octet-stream"}})
    EXPECT_EQ(content_type_for(t.path), t.type) << t.path;
}

// The highest weight wins and ties go to br, then gzip, then deflate. In "br;q=0.5, gzip", gzip
// has the default weight 1 and beats 0.5. A weight of 0 excludes a coding, and so does the
// out-of-range q=2.
TEST(Compression, ChoosesByWeightThenBrotliGzipDeflate) {
  struct Case {
    std::string header;
    Coding expected;
    // Rows that omit this field use the default choice, which has to offer br for the "*" row to
    // hold; the last row turns br off and gzip takes its place.
    CodingChoice offered = {};
  };
  for (const auto& c : std::vector<Case>{
           {"gzip, deflate, br", Coding::br},
           {"gzip, deflate", Coding::gzip},
           {"deflate", Coding::deflate},
           {"br;q=0.5, gzip", Coding::gzip},
           {"br;q=0, gzip;q=0", Coding::identity},
           {"*", Coding::br},
           {"*;q=0.1, gzip;q=0.5", Coding::gzip},
           {"identity", Coding::identity},
           {"", Coding::identity},
           {"zstd", Coding::identity},
           {"GZIP", Coding::gzip},
           {"gzip;q=2", Coding::identity},
           {"br, gzip", Coding::gzip, {false, true, true}},
       })
    EXPECT_EQ(choose_coding(c.header, c.offered), c.expected) << c.header;
}

class PagesTest : public ServerFixture {};

TEST_F(PagesTest, EntryPagesAndAssetsAreServedWithTheBestCodingAccepted) {
  start();
  const auto index = embedded_asset_get("index.html");
  const auto player = embedded_asset_get("player/index.html");
  const auto script = embedded_asset_get("assets/jszip.min.js");
  ASSERT_TRUE(index && player && script);
  // Copies by explicit length, so zero bytes inside an asset do not cut the comparison short.
  auto bytes = [](const EmbeddedAsset& a) { return std::string(a.bytes.data(), a.bytes.size()); };

  EXPECT_EQ(get("/").body, bytes(*index));
  EXPECT_EQ(get("/index.html").body, bytes(*index));
  for (const std::string path : {"/player", "/player/", "/player/index.html"}) {
    const Reply r = get(path);
    EXPECT_EQ(r.status, 200u) << path;
    EXPECT_EQ(r.header("content-type"), "text/html") << path;
    EXPECT_EQ(r.body, bytes(*player)) << path;
  }
  // Each coding is offered alone, which forces the server's choice and exercises every branch of
  // decode.
  for (const std::string coding : {"br", "gzip", "deflate"}) {
    SCOPED_TRACE(coding);
    const Reply r = get("/assets/jszip.min.js?v=2", {{"Accept-Encoding", coding}});
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("content-encoding"), coding);
    EXPECT_EQ(r.header("vary"), "accept-encoding");
    EXPECT_LT(r.body.size(), script->bytes.size());
    EXPECT_EQ(decode(r), bytes(*script));
  }
  const Reply plain = get("/assets/jszip.min.js");
  EXPECT_FALSE(plain.has("content-encoding"));
  EXPECT_EQ(plain.body, bytes(*script));

  // The SVG goes out uncompressed even though the client accepts two codings, unlike the script
  // above.
  const Reply svg = get("/assets/mc-sm.svg", {{"Accept-Encoding", "gzip, br"}});
  EXPECT_EQ(svg.header("content-type"), "image/svg+xml");
  EXPECT_FALSE(svg.has("content-encoding"));

  const Reply head = call({verb::head, "/assets/player.js", {{"Accept-Encoding", "br"}}});
  const Reply full = get("/assets/player.js", {{"Accept-Encoding", "br"}});
  EXPECT_EQ(head.status, 200u);
  EXPECT_TRUE(head.body.empty());
  // HEAD must announce the length of the compressed body that GET would send, so both requests
  // carry the same Accept-Encoding.
  EXPECT_EQ(head.header("content-length"), full.header("content-length"));
  EXPECT_EQ(head.header("content-type"), full.header("content-type"));

  for (const std::string missing : {"/assets/nothing.js", "/assets/static/player.js"}) {
    const Reply r = get(missing);
    EXPECT_EQ(r.status, 404u) << missing;
    // The body "404" without a content type marks a request that reached the asset route but found
    // no file; a path that matches no route gets an empty body.
    EXPECT_EQ(r.body, "404");
    EXPECT_FALSE(r.has("content-type"));
  }
  // Being embedded does not make a page reachable: mc-sm.svg exists under its root name, yet it is
  // served only below /assets/.
  for (const std::string unrouted :
       {"/self_close.html", "/splashpage.html", "/player.html", "/mc-sm.svg"})
    EXPECT_EQ(get(unrouted).status, 404u) << unrouted;
}

TEST_F(PagesTest, TextAnswersAreCompressedOnlyWhenWorthIt) {
  start();
  // The app information is JSON of some size; "ok" is under the threshold.
  const Reply info = get("/getinfo", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(info.header("content-encoding"), "gzip");
  // A failed decode would give "<bad stream>", whose first character is '<', so this also checks
  // that the gzip data is intact.
  EXPECT_EQ(decode(info).front(), '{');
  const Reply ping = get("/__ping", {{"Accept-Encoding", "gzip"}});
  EXPECT_FALSE(ping.has("content-encoding"));
  EXPECT_EQ(ping.body, "ok");
}

}  // namespace
}  // namespace kovira::http::testing
