#pragma once
// Small media files and archives that the scanner tests write for themselves.
#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace kovira::scanner::fixtures {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

inline void append(Bytes& out, const Bytes& more) {
  out.insert(out.end(), more.begin(), more.end());
}

inline void append(Bytes& out, const std::string& more) {
  out.insert(out.end(), more.begin(), more.end());
}

inline void put_be32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

inline void put_le(Bytes& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline void write_file(const fs::path& p, const Bytes& b) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// One MPEG audio frame of silence. `version_bits`: 3 for MPEG 1, 2 for MPEG 2;
// layer III; `bitrate_index` into the layer's table; 44.1 kHz (MPEG 1) or
// 22.05 kHz (MPEG 2), stereo.
inline Bytes mp3_frame(int bitrate_index, int version_bits = 3, bool padding = false) {
  static const int v1[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  static const int v2[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
  const bool mpeg1 = version_bits == 3;
  const int rate = mpeg1 ? 44100 : 22050;
  const int kbps = mpeg1 ? v1[bitrate_index] : v2[bitrate_index];
  const std::size_t len = (mpeg1 ? 144 : 72) * kbps * 1000 / rate + (padding ? 1 : 0);
  Bytes f(len, 0);
  f[0] = 0xFF;
  f[1] = static_cast<std::uint8_t>(0xE0 | (version_bits << 3) | (1 << 1) | 1);  // layer III, no CRC
  f[2] = static_cast<std::uint8_t>((bitrate_index << 4) | (padding ? 2 : 0));
  f[3] = 0x00;  // stereo
  return f;
}

// A first frame carrying a Xing header with the given frame count (MPEG 1 stereo).
inline Bytes xing_frame(std::uint32_t frames, const char* id = "Xing") {
  Bytes f = mp3_frame(9);
  const std::size_t at = 4 + 32;
  for (int i = 0; i < 4; ++i) f[at + i] = static_cast<std::uint8_t>(id[i]);
  Bytes fields;
  put_be32(fields, 1);  // frames field present
  put_be32(fields, frames);
  std::copy(fields.begin(), fields.end(), f.begin() + at + 4);
  return f;
}

// A first frame carrying a VBRI header with the given frame count.
inline Bytes vbri_frame(std::uint32_t frames) {
  Bytes f = mp3_frame(9);
  Bytes h = {'V', 'B', 'R', 'I', 0, 1, 0, 0, 0, 50};
  put_be32(h, 123456);
  put_be32(h, frames);
  std::copy(h.begin(), h.end(), f.begin() + 36);
  return f;
}

// An ID3v2.3 tag with TPE1 and TIT2 frames and `padding` zero bytes.
inline Bytes id3_tag(const std::string& artist, const std::string& title, std::size_t padding = 0) {
  Bytes body;
  auto frame = [&](const char* id, const std::string& text) {
    append(body, std::string(id));
    put_be32(body, static_cast<std::uint32_t>(text.size() + 1));
    body.push_back(0);
    body.push_back(0);
    body.push_back(0);  // ISO-8859-1
    append(body, text);
  };
  frame("TPE1", artist);
  frame("TIT2", title);
  body.resize(body.size() + padding, 0);
  Bytes tag = {'I', 'D', '3', 3, 0, 0};
  const auto n = static_cast<std::uint32_t>(body.size());
  for (int s = 21; s >= 0; s -= 7) tag.push_back(static_cast<std::uint8_t>((n >> s) & 0x7F));
  append(tag, body);
  return tag;
}

// An ID3v2.4 tag with a TIT2 frame and the footer ("3DI") that a tag at the end
// of a file carries.
inline Bytes id3v24_tag_with_footer(const std::string& title) {
  Bytes body;
  append(body, std::string("TIT2"));
  const auto text = static_cast<std::uint32_t>(title.size() + 1);
  for (int s = 21; s >= 0; s -= 7) body.push_back(static_cast<std::uint8_t>((text >> s) & 0x7F));
  body.push_back(0);
  body.push_back(0);
  body.push_back(3);  // UTF-8
  append(body, title);
  const auto n = static_cast<std::uint32_t>(body.size());
  auto head = [&](const char* id) {
    Bytes h(id, id + 3);
    append(h, Bytes{4, 0, 0x10});  // version 2.4, with a footer
    for (int s = 21; s >= 0; s -= 7) h.push_back(static_cast<std::uint8_t>((n >> s) & 0x7F));
    return h;
  };
  Bytes tag = head("ID3");
  append(tag, body);
  append(tag, head("3DI"));
  return tag;
}

// An APEv2 tag with its header and footer and one text item.
inline Bytes ape_tag(const std::string& key, const std::string& value) {
  Bytes item;
  put_le(item, value.size(), 4);
  put_le(item, 0, 4);
  append(item, key);
  item.push_back(0);
  append(item, value);
  auto block = [&](std::uint32_t flags) {
    Bytes b;
    append(b, std::string("APETAGEX"));
    put_le(b, 2000, 4);
    put_le(b, item.size() + 32, 4);  // the items and the footer
    put_le(b, 1, 4);
    put_le(b, flags, 4);
    put_le(b, 0, 8);
    return b;
  };
  Bytes tag = block(0xA0000000);  // has a header; this is it
  append(tag, item);
  append(tag, block(0x80000000));
  return tag;
}

// An MP3 of `frames` frames of one bitrate.
inline Bytes mp3_cbr(int frames, int bitrate_index = 9) {
  Bytes out;
  for (int i = 0; i < frames; ++i) append(out, mp3_frame(bitrate_index));
  return out;
}

// An MP3 whose frames change bitrate, without a Xing header.
inline Bytes mp3_vbr(int frames, unsigned seed = 7) {
  std::mt19937 gen(seed);
  Bytes out;
  for (int i = 0; i < frames; ++i)
    append(out, mp3_frame(1 + static_cast<int>(gen() % 14), 3, gen() & 1));
  return out;
}

inline Bytes box(const std::string& type, const Bytes& body) {
  Bytes b;
  put_be32(b, static_cast<std::uint32_t>(8 + body.size()));
  append(b, type);
  append(b, body);
  return b;
}

// A movie header of version 0 or 1.
inline Bytes mvhd(std::uint32_t timescale, std::uint64_t duration, int version = 0) {
  Bytes body = {static_cast<std::uint8_t>(version), 0, 0, 0};
  const int wide = version == 1 ? 8 : 4;
  body.resize(body.size() + 2 * wide, 0);  // creation and modification times
  put_be32(body, timescale);
  if (version == 1) put_be32(body, static_cast<std::uint32_t>(duration >> 32));
  put_be32(body, static_cast<std::uint32_t>(duration));
  body.resize(body.size() + 80, 0);  // rate, volume, matrix, next track id
  return box("mvhd", body);
}

// ftyp, then the movie box before or after a media data box of `media_bytes`.
inline Bytes mp4_file(std::uint32_t timescale, std::uint64_t duration, bool moov_first,
                      std::size_t media_bytes = 4000, int version = 0) {
  Bytes out = box("ftyp", Bytes{'i', 's', 'o', 'm', 0, 0, 2, 0});
  const Bytes moov = box("moov", [&] {
    Bytes inner = box("udta", Bytes(12, 1));
    append(inner, mvhd(timescale, duration, version));
    return inner;
  }());
  const Bytes mdat = box("mdat", Bytes(media_bytes, 0xAB));
  if (moov_first) append(out, moov);
  append(out, mdat);
  if (!moov_first) append(out, moov);
  return out;
}

// A CD+G file of zero packets.
inline Bytes cdg(std::size_t packets = 300) {
  return Bytes(packets * 24, 0);
}

// ---------------------------------------------------------------------------
// Zip archives written by hand, so that every compression method and every kind
// of hostile entry can be made.

enum class ZipMethod : std::uint16_t { store = 0, deflate = 8, bzip2 = 12, zstd = 93 };

struct ZipEntry {
  std::string name;
  Bytes data;
  ZipMethod method = ZipMethod::deflate;
  bool encrypted = false;  // only the flag: enough for a reader to refuse it
  bool symlink = false;    // a Unix link, whose data is the target
  // When set, the size the headers claim instead of the real one.
  std::optional<std::uint32_t> claimed_size;
};

inline Bytes compress(const Bytes& in, ZipMethod m) {
  switch (m) {
    case ZipMethod::store:
      return in;
    case ZipMethod::deflate: {
      z_stream z{};
      deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
      Bytes out(deflateBound(&z, in.size()) + 16);
      z.next_in = const_cast<Bytef*>(in.data());
      z.avail_in = static_cast<uInt>(in.size());
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, Z_FINISH);
      out.resize(z.total_out);
      deflateEnd(&z);
      return out;
    }
    case ZipMethod::bzip2: {
      unsigned int len = static_cast<unsigned int>(in.size() + in.size() / 100 + 700);
      Bytes out(len);
      BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &len,
                               const_cast<char*>(reinterpret_cast<const char*>(in.data())),
                               static_cast<unsigned int>(in.size()), 9, 0, 0);
      out.resize(len);
      return out;
    }
    case ZipMethod::zstd: {
      Bytes out(ZSTD_compressBound(in.size()));
      out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
      return out;
    }
  }
  return in;
}

inline Bytes zip_archive(const std::vector<ZipEntry>& entries) {
  Bytes out;
  Bytes central;
  for (const auto& e : entries) {
    const Bytes packed = compress(e.data, e.method);
    const auto crc =
        static_cast<std::uint32_t>(crc32(0, e.data.data(), static_cast<uInt>(e.data.size())));
    const std::uint32_t size = e.claimed_size.value_or(static_cast<std::uint32_t>(e.data.size()));
    const std::uint16_t flags = e.encrypted ? 1 : 0;
    const std::uint16_t version = e.method == ZipMethod::zstd ? 63 : 20;
    auto common = [&](Bytes& h) {
      put_le(h, version, 2);
      put_le(h, flags, 2);
      put_le(h, static_cast<std::uint16_t>(e.method), 2);
      put_le(h, 0, 4);  // time and date
      put_le(h, crc, 4);
      put_le(h, packed.size(), 4);
      put_le(h, size, 4);
      put_le(h, e.name.size(), 2);
      put_le(h, 0, 2);  // extra
    };
    const std::size_t offset = out.size();
    put_le(out, 0x04034b50, 4);
    common(out);
    append(out, e.name);
    append(out, packed);

    put_le(central, 0x02014b50, 4);
    put_le(central, (3 << 8) | 20, 2);  // made by Unix
    common(central);
    put_le(central, 0, 2);  // comment
    put_le(central, 0, 2);  // disk
    put_le(central, 0, 2);  // internal attributes
    const std::uint32_t mode = e.symlink ? 0120777 : (e.name.ends_with('/') ? 040755 : 0100644);
    put_le(central, std::uint64_t{mode} << 16, 4);
    put_le(central, offset, 4);
    append(central, e.name);
  }
  const std::size_t central_at = out.size();
  append(out, central);
  put_le(out, 0x06054b50, 4);
  put_le(out, 0, 4);
  put_le(out, entries.size(), 2);
  put_le(out, entries.size(), 2);
  put_le(out, central.size(), 4);
  put_le(out, central_at, 4);
  put_le(out, 0, 2);
  return out;
}

// A fresh folder for one test, removed with the fixture.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() /
            ("kovira-scan-test-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

}  // namespace kovira::scanner::fixtures
