#include "kovira/scanner/media_file.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace kovira::scanner {

namespace {

constexpr int kBitrates[5][16] = {
    // MPEG 1: layers I, II, III
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, -1},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, -1},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, -1},
    // MPEG 2 and 2.5: layer I, then layers II and III
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, -1},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, -1},
};
constexpr int kSampleRates[3][3] = {
    {44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};

// Of a string or a span of bytes.
template <class Bytes>
std::uint32_t be32(const Bytes& s, std::size_t at) {
  auto b = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[i]));
  };
  return (b(at) << 24) | (b(at + 1) << 16) | (b(at + 2) << 8) | b(at + 3);
}

template <class Bytes>
std::uint64_t be64(const Bytes& s, std::size_t at) {
  return (std::uint64_t{be32(s, at)} << 32) | be32(s, at + 4);
}

}  // namespace

std::optional<Mp3Duration::Header> Mp3Duration::parse_header(const std::uint8_t* b) {
  if (b[0] != 0xFF || (b[1] & 0xE0) != 0xE0) return std::nullopt;
  const int version_bits = (b[1] >> 3) & 3;
  const int layer_bits = (b[1] >> 1) & 3;
  const int bitrate_index = b[2] >> 4;
  const int rate_index = (b[2] >> 2) & 3;
  if (version_bits == 1 || layer_bits == 0 || rate_index == 3) return std::nullopt;
  // Free-format frames carry no length; bad indexes no frame at all.
  if (bitrate_index == 0 || bitrate_index == 15) return std::nullopt;
  if ((b[3] & 3) == 2) return std::nullopt;  // reserved emphasis
  Header h;
  h.version = version_bits == 3 ? 1 : version_bits == 2 ? 2 : 25;
  h.layer = 4 - layer_bits;
  const int rate_row = h.version == 1 ? 0 : h.version == 2 ? 1 : 2;
  h.sample_rate = kSampleRates[rate_row][rate_index];
  const int table = h.version == 1 ? h.layer - 1 : (h.layer == 1 ? 3 : 4);
  const long bitrate = kBitrates[table][bitrate_index] * 1000L;
  const int padding = (b[2] >> 1) & 1;
  h.mono = (b[3] >> 6) == 3;
  if (h.layer == 1) {
    h.samples = 384;
    h.length = static_cast<std::size_t>((12 * bitrate / h.sample_rate + padding) * 4);
  } else {
    h.samples = (h.layer == 3 && h.version != 1) ? 576 : 1152;
    const long factor = h.samples / 8;
    h.length = static_cast<std::size_t>(factor * bitrate / h.sample_rate + padding);
  }
  if (h.length < 4) return std::nullopt;
  return h;
}

namespace {

bool same_stream(const Mp3Duration::Header& a, const Mp3Duration::Header& b) {
  return a.version == b.version && a.layer == b.layer && a.sample_rate == b.sample_rate;
}

// Whether `at` begins with `id`, or with as much of it as `at` holds.
bool opens(ByteSpan at, std::string_view id) {
  const std::size_t n = std::min(at.size(), id.size());
  return std::memcmp(at.data(), id.data(), n) == 0;
}

// A tag that may stand where a frame could: ID3v2 (with its footer, when it has
// one), ID3v1, or APE. Items of an APE tag without a header come before its footer
// and are passed over as junk.
struct TagAt {
  std::size_t need = 0;      // bytes needed to tell; 0 once told
  std::uint64_t length = 0;  // 0: no tag here
};

TagAt tag_at(ByteSpan at, bool at_end) {
  auto wait = [&](std::size_t n) { return at.size() < n && !at_end ? TagAt{n, 0} : TagAt{}; };
  if (opens(at, "ID3")) {
    if (at.size() < id3::kHeaderSize) return wait(id3::kHeaderSize);
    if (auto length = id3::tag_length(at)) return TagAt{0, *length};
    return {};
  }
  if (opens(at, "TAG")) {
    if (at.size() < 3) return wait(3);
    return TagAt{0, 128};
  }
  constexpr std::size_t kApeBlock = 32;
  if (opens(at, "APETAGEX")) {
    if (at.size() < kApeBlock) return wait(kApeBlock);
    auto le32 = [&](std::size_t i) {
      return std::uint32_t{at[i]} | std::uint32_t{at[i + 1]} << 8 | std::uint32_t{at[i + 2]} << 16 |
             std::uint32_t{at[i + 3]} << 24;
    };
    // The size counts the items and the footer; a header says it is one.
    const bool header = le32(20) & (1u << 29);
    return TagAt{0, header ? kApeBlock + le32(12) : kApeBlock};
  }
  return {};
}

// Junk allowed before the first frame (padding that a tag did not count, or worse).
constexpr std::size_t kMaxJunk = 64 * 1024;

}  // namespace

bool Mp3Duration::matches(const Header& h) const {
  return same_stream(h, *first_);
}

void Mp3Duration::on_first_frame(ByteSpan frame) {
  const Header& h = *first_;
  auto tag_in = [&](std::size_t at, const char* id) {
    return frame.size() >= at + 4 && std::memcmp(frame.data() + at, id, 4) == 0;
  };
  if (h.layer == 3) {
    const std::size_t side = h.version == 1 ? (h.mono ? 17 : 32) : (h.mono ? 9 : 17);
    const std::size_t at = 4 + side;
    if (tag_in(at, "Xing") || tag_in(at, "Info")) {
      // The header frame holds no audio.
      frames_ = 0;
      samples_ = 0;
      if (frame.size() >= at + 12 && (be32(frame, at + 4) & 1))
        header_frames_ = be32(frame, at + 8);
      return;
    }
  }
  if (tag_in(36, "VBRI")) {
    frames_ = 0;
    samples_ = 0;
    if (frame.size() >= 36 + 18) header_frames_ = be32(frame, 36 + 14);
  }
}

Mp3Duration::Look Mp3Duration::pass(std::uint64_t length, std::size_t have) {
  const std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(length, have));
  skip_ = length - taken;
  return {taken, 0};
}

Mp3Duration::Look Mp3Duration::look(ByteSpan at, bool at_end) {
  if (state_ == State::walk) {
    if (at.size() < 4) return at_end ? Look{at.size(), 0} : Look{0, 4};
    const auto h = parse_header(at.data());
    if (h && matches(*h)) {
      ++frames_;
      samples_ += h->samples;
      return pass(h->length, at.size());
    }
  }
  const TagAt tag = tag_at(at, at_end);
  if (tag.need) return {0, tag.need};
  if (tag.length) return pass(tag.length, at.size());
  return look_for_frame(at, at_end);
}

Mp3Duration::Look Mp3Duration::look_for_frame(ByteSpan at, bool at_end) {
  // In sync no longer (or not yet): what stands here is a frame only when the next
  // one, a tag or the end of the input follows it.
  state_ = State::search;
  if (at.size() < 4 && !at_end) return {0, 4};
  const auto h = at.size() >= 4 ? parse_header(at.data()) : std::nullopt;
  if (h && (!first_ || matches(*h))) {
    const std::size_t end = h->length;
    if (at.size() < end + 4 && !at_end) return {0, end + 4};
    bool followed = at_end && at.size() >= end && at.size() < end + 4;
    if (at.size() >= end + 4) {
      const ByteSpan next = at.subspan(end);
      const auto n = parse_header(next.data());
      followed = (n && same_stream(*n, *h)) || opens(next.first(3), "ID3") ||
                 opens(next.first(3), "TAG") || opens(next.first(3), "APE");
    }
    if (followed) {
      state_ = State::walk;
      if (!first_) {
        first_ = h;
        frames_ = 1;
        samples_ = h->samples;
        on_first_frame(at.first(end));
        // With a frame count from the header, the rest need not be walked.
        if (header_frames_) state_ = State::done;
      } else {
        ++frames_;
        samples_ += h->samples;
      }
      return pass(end, at.size());
    }
  }
  if (!first_ && ++junk_ > kMaxJunk) state_ = State::refused;
  return {1, 0};
}

void Mp3Duration::use_window(bool at_end) {
  while (window_from_ < window_.size() && (state_ == State::search || state_ == State::walk)) {
    const Look l = look(ByteSpan(window_).subspan(window_from_), at_end);
    if (l.taken == 0) {
      need_ = l.need;
      break;
    }
    window_from_ += l.taken;
  }
  if (window_from_ == window_.size() || state_ == State::done || state_ == State::refused) {
    window_.clear();
    window_from_ = 0;
  } else if (window_from_ >= 4096) {
    window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(window_from_));
    window_from_ = 0;
  }
}

void Mp3Duration::feed(ByteSpan bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n && (state_ == State::search || state_ == State::walk)) {
    if (skip_ > 0) {
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, n - i));
      skip_ -= take;
      i += take;
      continue;
    }
    if (window_.empty()) {
      // Straight from the piece while it holds what a look needs.
      const Look l = look(bytes.subspan(i), false);
      if (l.taken > 0) {
        i += l.taken;
        continue;
      }
      window_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(i), bytes.end());
      need_ = l.need;
      return;
    }
    const std::size_t have = window_.size() - window_from_;
    const std::size_t add = std::min(need_ - have, n - i);
    window_.insert(window_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i),
                   bytes.begin() + static_cast<std::ptrdiff_t>(i + add));
    i += add;
    if (have + add < need_) return;
    use_window(false);
  }
}

std::optional<double> Mp3Duration::seconds() const {
  // What is still held is looked at as the end of the input, on a copy: more
  // input may yet come.
  Mp3Duration ended = *this;
  if (!ended.window_.empty()) ended.use_window(true);
  if (ended.state_ == State::refused || !ended.first_) return std::nullopt;
  const double rate = ended.first_->sample_rate;
  if (ended.header_frames_)
    return static_cast<double>(*ended.header_frames_) * ended.first_->samples / rate;
  if (ended.samples_ == 0) return std::nullopt;
  return static_cast<double>(ended.samples_) / rate;
}

void Mp4Duration::feed(ByteSpan bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n && !failed_ && !seconds_) {
    if (pos_ < next_box_) {
      const std::uint64_t take = std::min<std::uint64_t>(next_box_ - pos_, n - i);
      if (pos_ < mvhd_end_) {
        const std::size_t keep =
            std::min<std::size_t>(take, 32 - std::min<std::size_t>(32, mvhd_.size()));
        mvhd_.append(reinterpret_cast<const char*>(bytes.data() + i), keep);
        if (mvhd_.size() >= 32 || pos_ + take >= mvhd_end_) {
          const std::size_t need = !mvhd_.empty() && mvhd_[0] == 1 ? 32 : 20;
          if (mvhd_.size() < need) {
            failed_ = true;
            return;
          }
          const bool v1 = mvhd_[0] == 1;
          const std::uint32_t scale = be32(mvhd_, v1 ? 20 : 12);
          const std::uint64_t length = v1 ? be64(mvhd_, 24) : be32(mvhd_, 16);
          const bool unknown = v1 ? length == ~std::uint64_t{0} : length == 0xFFFFFFFFu;
          if (scale == 0 || unknown) {
            failed_ = true;
            return;
          }
          seconds_ = static_cast<double>(length) / scale;
          return;
        }
      }
      pos_ += take;
      i += static_cast<std::size_t>(take);
      continue;
    }
    if (in_moov_ && pos_ >= moov_end_) {
      failed_ = true;  // a movie box without a movie header
      return;
    }
    header_.push_back(static_cast<char>(bytes[i++]));
    ++pos_;
    if (header_.size() == 8 && be32(header_, 0) == 1) continue;  // a 64-bit size follows
    if (header_.size() == 8 || header_.size() == 16) on_box();
  }
}

void Mp4Duration::on_box() {
  const std::uint64_t start = pos_ - header_.size();
  const std::uint64_t small = be32(header_, 0);
  const std::uint64_t size = small == 1 ? be64(header_, 8) : small;
  const std::string type = header_.substr(4, 4);
  const std::uint64_t header_size = header_.size();
  header_.clear();
  if (size == 0) {
    // The box runs to the end of the file.
    next_box_ = ~std::uint64_t{0};
  } else if (size < header_size) {
    failed_ = true;
    return;
  } else {
    next_box_ = start + size;
  }
  if (in_moov_ && next_box_ > moov_end_) {
    failed_ = true;
    return;
  }
  if (type == "moov" && !in_moov_) {
    in_moov_ = true;
    moov_end_ = next_box_;
    next_box_ = pos_;  // descend: the first child starts here
  } else if (in_moov_ && type == "mvhd") {
    mvhd_end_ = next_box_;
  }
}

std::optional<double> Mp4Duration::seconds() const {
  return seconds_;
}

namespace {

// Fetched once: naming the digest on each init looks it up in the library's
// shared method store, under its lock, on every file of every reading thread.
const EVP_MD* sha256_method() {
  static EVP_MD* const md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    if (!m) {
      std::fputs("SHA-256 is not available\n", stderr);
      std::abort();
    }
    return m;
  }();
  return md;
}

}  // namespace

struct Sha256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  EVP_DigestInit_ex(impl_->ctx, sha256_method(), nullptr);
}
Sha256::~Sha256() = default;

void Sha256::update(ByteSpan bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size());
}

std::string Sha256::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, md, &len);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kDigits[md[i] >> 4]);
    out.push_back(kDigits[md[i] & 15]);
  }
  return out;
}

namespace {

// An open file, closed when it goes. Plain descriptors: a C stream would take
// the library's process-wide list lock when opened and closed, on every file of
// every reading thread.
class File {
 public:
  explicit File(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  bool is_open() const { return fd_ >= 0; }

  // Reads up to `want` bytes, retrying interrupted reads; false on a read
  // error. A read that comes back short is retried until the end is seen, and
  // from then on nothing more is asked of the system.
  bool read_some(std::uint8_t* into, std::size_t want, std::size_t& got, int& err) {
    got = 0;
    while (got < want && !at_end_) {
      const ::ssize_t r = ::read(fd_, into + got, want - got);
      if (r > 0) {
        got += static_cast<std::size_t>(r);
      } else if (r == 0) {
        at_end_ = true;
      } else if (errno != EINTR) {
        err = errno;
        return false;
      }
    }
    return true;
  }

 private:
  int fd_;
  bool at_end_ = false;
};

// Each reading thread keeps one buffer from file to file: no allocation, and
// no page of it faulted in again, per file.
constexpr std::size_t kChunk = 64 << 10;

std::uint8_t* thread_buffer() {
  thread_local const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kChunk);
  return buffer.get();
}

}  // namespace

std::variant<MediaFacts, MediaReadError> read_media_file(const std::string& path, MediaKind kind) {
  File file(path);
  if (!file.is_open()) return MediaReadError{true, std::strerror(errno)};

  MediaFacts facts;
  Sha256 sha;
  Mp3Duration mp3;
  Mp4Duration mp4;
  std::uint64_t digest_from = 0;
  std::uint64_t audio_from = 0;
  // Hands the bytes at offset `at` to the digest and the playing-time reader,
  // each from where its part of the file begins.
  auto feed = [&](ByteSpan c, std::uint64_t at) {
    auto from = [&](std::uint64_t start) {
      if (start <= at) return c;
      if (start >= at + c.size()) return ByteSpan();
      return c.subspan(static_cast<std::size_t>(start - at));
    };
    sha.update(from(digest_from));
    if (kind == MediaKind::mp3) mp3.feed(from(audio_from));
    if (kind == MediaKind::mp4) mp4.feed(c);
  };

  std::uint8_t* const buf = thread_buffer();
  std::size_t got = 0;
  int err = 0;
  auto failed = [&] { return MediaReadError{false, std::strerror(err)}; };
  if (!file.read_some(buf, kChunk, got, err)) return failed();

  std::uint64_t at = 0;
  if (auto length = id3::tag_length(ByteSpan(buf, got))) {
    // The tag is left out of the digest and comes before the audio.
    digest_from = audio_from = *length;
    if (*length <= got) {
      auto tag = id3::read_tag(ByteSpan(buf, *length));
      if (auto* t = std::get_if<id3::Tag>(&tag)) facts.tag = std::move(*t);
    } else {
      // A tag larger than the first read: take the rest of it.
      std::vector<std::uint8_t> whole(buf, buf + got);
      while (whole.size() < *length) {
        const std::size_t want = std::min<std::size_t>(kChunk, *length - whole.size());
        std::size_t more = 0;
        if (!file.read_some(buf, want, more, err)) return failed();
        whole.insert(whole.end(), buf, buf + more);
        if (more < want) break;
      }
      auto tag = id3::read_tag(ByteSpan(whole));
      if (auto* t = std::get_if<id3::Tag>(&tag)) facts.tag = std::move(*t);
      feed(whole, 0);
      at = whole.size();
      got = 0;
    }
  } else {
    // Without a tag the probe's ten bytes are still left out of the digest.
    digest_from = std::min<std::uint64_t>(got, id3::kHeaderSize);
  }
  while (true) {
    if (got > 0) feed(ByteSpan(buf, got), at);
    at += got;
    if (!file.read_some(buf, kChunk, got, err)) return failed();
    if (got == 0) break;
  }
  facts.hash = sha.hex();
  facts.seconds = kind == MediaKind::mp3 ? mp3.seconds() : mp4.seconds();
  return facts;
}

}  // namespace kovira::scanner
