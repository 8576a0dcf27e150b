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

// The first frame keeps this many bytes: enough for a Xing or VBRI header.
constexpr std::size_t kFirstFrameKeep = 192;
// Zero bytes allowed before the first frame (padding that a tag did not count).
constexpr std::size_t kMaxLeadingZeros = 64 * 1024;

std::uint32_t be32(const std::string& s, std::size_t at) {
  auto b = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[i]));
  };
  return (b(at) << 24) | (b(at + 1) << 16) | (b(at + 2) << 8) | b(at + 3);
}

std::uint64_t be64(const std::string& s, std::size_t at) {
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

bool Mp3Duration::matches(const Header& h) const {
  return h.version == first_->version && h.layer == first_->layer &&
         h.sample_rate == first_->sample_rate;
}

void Mp3Duration::on_first_frame() {
  const Header& h = *first_;
  auto tag_at = [&](std::size_t at, const char* id) {
    return first_frame_.size() >= at + 4 && first_frame_.compare(at, 4, id) == 0;
  };
  if (h.layer == 3) {
    const std::size_t side = h.version == 1 ? (h.mono ? 17 : 32) : (h.mono ? 9 : 17);
    const std::size_t at = 4 + side;
    if (tag_at(at, "Xing") || tag_at(at, "Info")) {
      // The header frame holds no audio.
      frames_ = 0;
      samples_ = 0;
      if (first_frame_.size() >= at + 12 && (be32(first_frame_, at + 4) & 1))
        header_frames_ = be32(first_frame_, at + 8);
      return;
    }
  }
  if (tag_at(36, "VBRI")) {
    frames_ = 0;
    samples_ = 0;
    if (first_frame_.size() >= 36 + 18) header_frames_ = be32(first_frame_, 36 + 14);
  }
}

void Mp3Duration::feed(ByteSpan bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    switch (state_) {
      case State::done:
      case State::refused:
        return;
      case State::start:
        if (head_len_ == 0 && bytes[i] == 0) {
          if (++zeros_ > kMaxLeadingZeros) state_ = State::refused;
          ++i;
          break;
        }
        head_[head_len_++] = bytes[i++];
        if (head_len_ == 4) {
          first_ = parse_header(head_);
          if (!first_) {
            state_ = State::refused;
            break;
          }
          first_frame_.assign(reinterpret_cast<const char*>(head_), 4);
          frames_ = 1;
          samples_ = first_->samples;
          body_left_ = first_->length - 4;
          state_ = State::body;
        }
        break;
      case State::body: {
        const std::size_t take = std::min(body_left_, n - i);
        if (in_first_ && first_frame_.size() < kFirstFrameKeep) {
          const std::size_t keep = std::min(take, kFirstFrameKeep - first_frame_.size());
          first_frame_.append(reinterpret_cast<const char*>(bytes.data() + i), keep);
        }
        body_left_ -= take;
        i += take;
        if (body_left_ == 0) {
          if (in_first_) {
            in_first_ = false;
            on_first_frame();
          }
          // With a frame count from the header, the rest need not be walked.
          state_ = header_frames_ ? State::done : State::header;
          head_len_ = 0;
        }
        break;
      }
      case State::header:
      case State::resync: {
        head_[head_len_++] = bytes[i++];
        if (head_len_ < 4) break;
        const auto h = parse_header(head_);
        if (h && matches(*h)) {
          ++frames_;
          samples_ += h->samples;
          body_left_ = h->length - 4;
          head_len_ = 0;
          state_ = State::body;
          break;
        }
        // The frame right after the first must follow at once: otherwise the first
        // was a chance match and the input is not MPEG audio.
        if (state_ == State::header && frames_ <= 1 && !saw_second_) {
          state_ = State::refused;
          break;
        }
        // Lost sync (junk, or a trailing tag): look for the next header.
        std::memmove(head_, head_ + 1, 3);
        head_len_ = 3;
        state_ = State::resync;
        break;
      }
    }
    if (frames_ >= 2) saw_second_ = true;
  }
}

std::optional<double> Mp3Duration::seconds() const {
  if (state_ == State::refused || !first_) return std::nullopt;
  const double rate = first_->sample_rate;
  if (header_frames_) return static_cast<double>(*header_frames_) * first_->samples / rate;
  if (samples_ == 0) return std::nullopt;
  return static_cast<double>(samples_) / rate;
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
