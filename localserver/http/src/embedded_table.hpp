#pragma once
// The layout of the generated table of embedded pages.
#include <cstddef>
#include <cstdint>

namespace kovira::http::embedded {

struct Piece {
  std::size_t offset;
  std::size_t size;
};

// One file: its plain bytes and its packed copies (size 0: no such copy).
struct RawEntry {
  const char* path;
  unsigned char sha256[32];
  std::int64_t mtime;
  Piece identity;
  Piece br;
  Piece gzip;
  Piece deflate;
};

extern const char* const kBlob;
extern const std::size_t kBlobSize;
extern const RawEntry kEntries[];
extern const std::size_t kEntryCount;

}  // namespace kovira::http::embedded
