/*
 * Chooses a content coding from a client's weighted list and packs bytes with it. choose_coding
 * splits the header at commas, has quality turn each weight into thousandths, and then compares
 * the offered codings in a fixed order. Its result can go to compress for the bytes and to
 * coding_name for the header text. Nothing is shared between calls. zlib_pack reports failure as
 * an empty string, which compress turns into an empty optional.
 */
#include "compression.hpp"
#include "header_text.hpp"

#include <brotli/encode.h>
#include <zlib.h>

#include <boost/beast/core/string.hpp>

#include <charconv>
#include <cstdint>

namespace kovira::http {

namespace beast = boost::beast;

namespace {

// A quality value in thousandths ("q=0.5" -> 500); 1000 when absent, -1 when bad.
int quality(std::string_view params) {
  // The first q parameter decides and others are skipped, so "level=1;q=0.5" gives 500.
  while (!params.empty()) {
    const auto semi = params.find(';');
    std::string_view p = trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') continue;
    std::string_view v = trim(p.substr(2));
    if (v.empty() || (v[0] != '0' && v[0] != '1')) return -1;
    int whole = v[0] - '0';
    int milli = 0;
    if (v.size() > 1) {
      // Five characters leave room for three decimals, so scale is still 1 at the last digit.
      // "0.25" adds 200 and 50 to give 250, and "1." passes as 1000.
      if (v[1] != '.' || v.size() > 5) return -1;
      int scale = 100;
      for (char c : v.substr(2)) {
        if (c < '0' || c > '9') return -1;
        milli += (c - '0') * scale;
        scale /= 10;
      }
    }
    const int q = whole * 1000 + milli;
    // The first digit may be 1 with decimals after it, so "1.5" comes to 1500 and is turned down
    // here.
    return q > 1000 ? -1 : q;
  }
  return 1000;
}

std::string zlib_pack(std::string_view in, int window_bits, int level) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, window_bits, level == 9 ? 9 : 8, Z_DEFAULT_STRATEGY) !=
      Z_OK)
    return {};
  // The bound is the largest size the packed stream can have, so one deflate call with Z_FINISH is
  // enough and no output loop is needed.
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END ? out : std::string();
}

}  // namespace

Coding choose_coding(std::string_view header, CodingChoice offered) {
  int best_q = 0;
  Coding best = Coding::identity;
  // -1 means the header did not name the coding, which differs from 0, an explicit refusal.
  int q_br = -1, q_gzip = -1, q_deflate = -1, q_star = -1;
  while (!header.empty()) {
    const auto comma = header.find(',');
    std::string_view item = trim(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    const auto semi = item.find(';');
    std::string_view name = trim(item.substr(0, semi));
    const int q = semi == std::string_view::npos ? 1000 : quality(item.substr(semi + 1));
    if (q < 0) continue;
    if (beast::iequals(name, "br"))
      q_br = q;
    else if (beast::iequals(name, "gzip") || beast::iequals(name, "x-gzip"))
      q_gzip = q;
    else if (beast::iequals(name, "deflate"))
      q_deflate = q;
    else if (name == "*")
      q_star = q;
  }
  // The comparison is strict and starts from 0, so a weight of 0 cannot win and an earlier coding
  // keeps a tie. With "gzip;q=0.8, *;q=0.5", br takes 500 from the star, gzip beats it with 800,
  // and deflate's 500 changes nothing.
  auto weigh = [&](int q, bool on, Coding c) {
    // The star fills in only for unnamed codings: "br;q=0, *" keeps br at 0 and picks gzip.
    if (q < 0) q = q_star;
    if (on && q > best_q) {
      best_q = q;
      best = c;
    }
  };
  weigh(q_br, offered.br, Coding::br);
  weigh(q_gzip, offered.gzip, Coding::gzip);
  weigh(q_deflate, offered.deflate, Coding::deflate);
  return best;
}

std::string_view coding_name(Coding c) {
  switch (c) {
    case Coding::br:
      return "br";
    case Coding::gzip:
      return "gzip";
    case Coding::deflate:
      return "deflate";
    case Coding::identity:
      break;
  }
  return "identity";
}

std::optional<std::string> compress(Coding c, std::string_view bytes, Effort effort) {
  const bool best = effort == Effort::best;
  std::string out;
  switch (c) {
    case Coding::gzip:
      // In zlib, 15 window bits give a zlib wrapper, and adding 16 asks for a gzip one.
      out = zlib_pack(bytes, 31, best ? 9 : 6);
      break;
    case Coding::deflate:
      out = zlib_pack(bytes, 15, best ? 9 : 6);
      break;
    case Coding::br: {
      std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
      // Brotli returns 0 when the bound does not fit in a size_t.
      if (size == 0) size = bytes.size() + 1024;
      out.resize(size);
      // Quality 5 per request: most of brotli's gain at a small part of its cost.
      if (!BrotliEncoderCompress(best ? BROTLI_MAX_QUALITY : 5, BROTLI_DEFAULT_WINDOW,
                                 BROTLI_MODE_TEXT, bytes.size(),
                                 reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                                 reinterpret_cast<std::uint8_t*>(out.data())))
        return std::nullopt;
      // The encoder read size as the room available and overwrote it with the bytes written.
      out.resize(size);
      break;
    }
    case Coding::identity:
      return std::string(bytes);
  }
  // Even empty input packs to a few bytes of framing, so an empty result means failure. Identity
  // returned earlier and may be empty.
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace kovira::http
