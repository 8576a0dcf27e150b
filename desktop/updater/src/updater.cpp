/*
 * Finds a newer release in one blocking pass: the endpoint is filled in, the manifest is fetched
 * into a string and parsed, and its version is ordered against the running one. Only a strictly
 * newer release is downloaded, to a temporary file that is closed, read back and verified before
 * its path is returned. Both transfers share one GET routine and differ in the write callback and
 * sink. A returned file belongs to the caller; a download that fails or does not verify is
 * removed.
 */
#include "kovira/updater/updater.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "kovira/codec/describe.hpp"
#include "kovira/curl_sockets.hpp"
#include "kovira/descriptors.hpp"

namespace kovira::updater {

using namespace codec::opts;
KOVIRA_RECORD(Release, snake_case(), version, url, signature, notes, pub_date)

namespace {

using Bytes = std::vector<unsigned char>;

// Line ends and spaces are dropped before decoding. EVP_DecodeBlock counts padding as zero bytes,
// so these are cut off by hand: "TQ==" decodes to 3 bytes, has 2 pad signs and leaves 1 byte.
std::optional<Bytes> base64_decode(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (c != '\n' && c != '\r' && c != ' ') clean += c;
  }
  // Refusing empty text here is also what makes the back() call below valid.
  if (clean.empty() || clean.size() % 4 != 0) return std::nullopt;
  Bytes out(clean.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(clean.data()),
                                static_cast<int>(clean.size()));
  if (n < 0) return std::nullopt;
  std::size_t pad = 0;
  if (clean.back() == '=') ++pad;
  if (clean.size() > 1 && clean[clean.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// The lines of a decoded text, without their line ends.
std::vector<std::string> lines_of(const Bytes& b) {
  std::vector<std::string> out;
  std::string cur;
  for (unsigned char c : b) {
    if (c == '\n') {
      // A carriage return goes only when it stands right before the newline. Empty lines are kept,
      // so line positions hold: "a\n\nb" gives "a", "" and "b".
      if (!cur.empty() && cur.back() == '\r') cur.pop_back();
      out.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(c);
    }
  }
  // A last line without a newline still counts, while a closing newline adds no empty line.
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Reads exactly 32 bytes at key and 64 at sig, so callers must check the sizes first. No digest is
// named because Ed25519 does its own hashing. A setup failure and a mismatch both give false.
bool ed25519_verify(const unsigned char* key, const unsigned char* sig, const unsigned char* msg, std::size_t len) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key, 32), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig, 64, msg, len) == 1;
}

std::optional<Bytes> blake2b512(std::string_view data) {
  Bytes out(64);
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_blake2b512(), nullptr) != 1 || n != 64) {
    return std::nullopt;
  }
  return out;
}

// Owns one curl handle for the length of one transfer. The handle is null when curl cannot make
// one, so it is tested before use.
struct Curl {
  CURL* h = curl_easy_init();
  ~Curl() {
    if (h) curl_easy_cleanup(h);
  }
};

// Curl stops a transfer with a write error when a callback takes fewer bytes than offered, so
// returning 0 makes an oversized manifest fail instead of being cut short. The size is tested
// before appending, which keeps the string within 1048576 bytes.
size_t to_string(char* p, size_t size, size_t n, void* out) {
  auto* s = static_cast<std::string*>(out);
  if (s->size() + size * n > (1u << 20)) return 0;  // a manifest is small
  s->append(p, size * n);
  return size * n;
}

// fwrite counts items, curl expects bytes, hence the multiplication. A short write, as on a full
// disk, ends the transfer.
size_t to_file(char* p, size_t size, size_t n, void* out) {
  return std::fwrite(p, size, n, static_cast<std::FILE*>(out)) * size;
}

// A GET over HTTPS only; the status code or the transfer's error text.
Expected<long, std::string> https_get(const UpdateSettings& s, const std::string& url, curl_write_callback write,
                                      void* sink) {
  Curl c;
  if (!c.h) return std::string("curl is not usable");
  curl_easy_setopt(c.h, CURLOPT_URL, url.c_str());
  use_close_on_exec_sockets(c.h);
  curl_easy_setopt(c.h, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects have their own protocol list; without this line, curl's wider default would apply to
  // them.
  curl_easy_setopt(c.h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c.h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c.h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c.h, CURLOPT_CONNECTTIMEOUT, 20L);
  // Together with the next option this aborts a transfer that stays below 1 byte per second for 60
  // seconds. There is no limit on the total time, so a large download over a slow line can finish.
  curl_easy_setopt(c.h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c.h, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c.h, CURLOPT_NOSIGNAL, 1L);
  use_trust_roots_read_close_on_exec(c.h, s.ca_file ? s.ca_file->c_str() : nullptr);
  curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(c.h, CURLOPT_WRITEDATA, sink);
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c.h, CURLOPT_ERRORBUFFER, error);
  if (CURLcode rc = curl_easy_perform(c.h); rc != CURLE_OK) {
    // The buffer holds the more detailed message; when curl left it empty, the general text for
    // the code is used.
    return std::string(error[0] ? error : curl_easy_strerror(rc));
  }
  // An HTTP error such as 404 is not a transfer failure here: it comes back as a value, and its
  // body has already gone to the sink. Callers must test the status.
  long status = 0;
  curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains the pattern is not
  // expanded again. The pattern must not be empty.
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
}

}  // namespace

std::string current_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux";
#endif
}

std::string endpoint_url(std::string_view endpoint, std::string_view target, std::string_view version) {
  std::string url(endpoint);
  // Encoded placeholders are first turned into plain ones, so the two fills below serve both
  // spellings. The filled values go in as they are, without percent-encoding.
  replace_all(url, "%7B%7Btarget%7D%7D", "{{target}}");
  replace_all(url, "%7B%7Bcurrent_version%7D%7D", "{{current_version}}");
  replace_all(url, "{{target}}", target);
  replace_all(url, "{{current_version}}", version);
  return url;
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  struct V {
    unsigned long long n[3];
    std::vector<std::string> pre;
  };
  auto parse = [](std::string_view t) -> std::optional<V> {
    if (!t.empty() && t.front() == 'v') t.remove_prefix(1);
    // The build part is cut before the dash is looked for, so "1.0.0+a-b" is read as 1.0.0 and not
    // as a pre-release.
    if (auto plus = t.find('+'); plus != std::string_view::npos) t = t.substr(0, plus);
    V v{};
    std::string_view core = t, pre;
    if (auto dash = t.find('-'); dash != std::string_view::npos) {
      core = t.substr(0, dash);
      pre = t.substr(dash + 1);
      if (pre.empty()) return std::nullopt;
    }
    for (int i = 0; i < 3; ++i) {
      auto dot = core.find('.');
      std::string_view part = i < 2 ? core.substr(0, dot) : core;
      // At most 18 digits keeps the value within range, so stoull below cannot throw.
      if (part.empty() || part.size() > 18 || (i < 2 && dot == std::string_view::npos)) return std::nullopt;
      for (char c : part) {
        if (c < '0' || c > '9') return std::nullopt;
      }
      v.n[i] = std::stoull(std::string(part));
      if (i < 2) core.remove_prefix(dot + 1);
    }
    while (!pre.empty()) {
      auto dot = pre.find('.');
      std::string id(pre.substr(0, dot));
      if (id.empty()) return std::nullopt;
      v.pre.push_back(id);
      if (dot == std::string_view::npos) break;
      pre.remove_prefix(dot + 1);
    }
    return v;
  };
  auto x = parse(a), y = parse(b);
  if (!x || !y) return std::nullopt;
  for (int i = 0; i < 3; ++i) {
    if (x->n[i] != y->n[i]) return x->n[i] < y->n[i] ? -1 : 1;
  }
  // A pre-release comes before its release; identifiers compare one by one.
  if (x->pre.empty() || y->pre.empty()) return x->pre.empty() == y->pre.empty() ? 0 : (x->pre.empty() ? 1 : -1);
  auto numeric = [](const std::string& s) { return s.find_first_not_of("0123456789") == std::string::npos; };
  for (std::size_t i = 0; i < x->pre.size() && i < y->pre.size(); ++i) {
    const auto &p = x->pre[i], &q = y->pre[i];
    if (p == q) continue;
    // Numbers without leading zeros compare by length, then as text, which needs no conversion and
    // cannot overflow: "2" comes before "10" because it is shorter.
    if (numeric(p) && numeric(q)) return p.size() != q.size() ? (p.size() < q.size() ? -1 : 1) : (p < q ? -1 : 1);
    // A numeric identifier sorts before one with letters, so "1" precedes "beta".
    if (numeric(p) != numeric(q)) return numeric(p) ? -1 : 1;
    return p < q ? -1 : 1;
  }
  // All shared identifiers are equal, so the longer list is the later version: "rc.1" comes after
  // "rc".
  if (x->pre.size() == y->pre.size()) return 0;
  return x->pre.size() < y->pre.size() ? -1 : 1;
}

Expected<void, std::string> verify_signature(std::string_view data, std::string_view signature_b64,
                                             std::string_view public_key_b64) {
  // The key: base64 of a comment line and a key line, whose base64 holds "Ed",
  // the 8-byte key id and the 32-byte Ed25519 key.
  auto key_text = base64_decode(public_key_b64);
  if (!key_text) return std::string("the public key is not base64");
  auto key_lines = lines_of(*key_text);
  if (key_lines.size() < 2) return std::string("the public key is not a two-line key text");
  auto key = base64_decode(key_lines[1]);
  // 42 bytes are 2 of tag, 8 of key id and 32 of key. The exact size is what allows the fixed
  // offsets used further down.
  if (!key || key->size() != 42 || (*key)[0] != 'E' || (*key)[1] != 'd') {
    return std::string("the public key is not an Ed25519 key");
  }
  // The signature: comment, signature line ("Ed" or "ED" for a BLAKE2b-512
  // prehash, key id, 64 bytes), trusted comment, and the signature of the
  // signature bytes with the trusted comment.
  auto sig_text = base64_decode(signature_b64);
  if (!sig_text) return std::string("the signature is not base64");
  auto sig_lines = lines_of(*sig_text);
  if (sig_lines.size() < 4) return std::string("the signature is not a signature text");
  auto sig = base64_decode(sig_lines[1]);
  // 74 bytes are 2 of tag, 8 of key id and 64 of signature.
  if (!sig || sig->size() != 74 || (*sig)[0] != 'E' || ((*sig)[1] != 'd' && (*sig)[1] != 'D')) {
    return std::string("the signature line is not an Ed25519 signature");
  }
  // Comparing key ids gives a clearer error for the wrong key; it proves nothing by itself, and
  // the signature check below still decides.
  if (!std::equal(sig->begin() + 2, sig->begin() + 10, key->begin() + 2)) {
    return std::string("the signature was made with another key");
  }
  const unsigned char* pk = key->data() + 10;
  bool good;
  if ((*sig)[1] == 'D') {
    auto h = blake2b512(data);
    good = h && ed25519_verify(pk, sig->data() + 10, h->data(), h->size());
  } else {
    good = ed25519_verify(pk, sig->data() + 10, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  }
  if (!good) return std::string("the signature does not match the file");
  const std::string prefix = "trusted comment: ";
  if (sig_lines[2].rfind(prefix, 0) != 0) return std::string("the signature has no trusted comment");
  // The second signature covers the 64 raw signature bytes followed by the comment text without
  // its prefix. This ties the comment to this one signature, so it cannot be changed or moved to
  // another.
  Bytes global_msg(sig->begin() + 10, sig->end());
  global_msg.insert(global_msg.end(), sig_lines[2].begin() + static_cast<long>(prefix.size()), sig_lines[2].end());
  auto global = base64_decode(sig_lines[3]);
  if (!global || global->size() != 64 || !ed25519_verify(pk, global->data(), global_msg.data(), global_msg.size())) {
    return std::string("the trusted comment's signature does not match");
  }
  return {};
}

Expected<std::optional<Found>, std::string> check_for_update(const UpdateSettings& s) {
  const std::string url = endpoint_url(s.endpoint, s.target, s.current_version);
  std::string body;
  auto status = https_get(s, url, to_string, &body);
  if (!status) return "manifest: " + status.error();
  // No release and no newer release are both successes holding an empty optional, distinct from an
  // error.
  if (*status == 204) return std::optional<Found>{};
  if (*status != 200) return "manifest: status " + std::to_string(*status);
  auto release = codec::read_json<Release>(body);
  if (!release) return "manifest: " + release.error().message;
  auto order = compare_versions(release->version, s.current_version);
  if (!order) return "manifest: the version " + release->version + " is not a version";
  if (*order <= 0) return std::optional<Found>{};

  std::string templ = (s.download_dir / "kovira-update-XXXXXX").string();
  // mkostemp writes the chosen name over the X's in place, so templ names the real file from here
  // on.
  const int fd = ::mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0) return std::string("cannot make a temporary file");
  // On success the stream owns the descriptor, and fclose closes both.
  std::FILE* f = ::fdopen(fd, "wb");
  if (f == nullptr) {
    ::close(fd);
    return std::string("cannot make a temporary file");
  }
  auto got = https_get(s, release->url, to_file, f);
  // Closing flushes what is still buffered, so a late write error shows up only here. It must come
  // before the file is read back, and it runs even when the transfer failed.
  const bool written = std::fclose(f) == 0;
  std::error_code ec;
  // Failures from here on leave through this helper, which deletes the temporary file and hands
  // the reason on.
  auto drop = [&](std::string why) {
    std::filesystem::remove(templ, ec);
    return Expected<std::optional<Found>, std::string>(std::move(why));
  };
  if (!got) return drop("download: " + got.error());
  if (*got != 200) return drop("download: status " + std::to_string(*got));
  if (!written) return drop("download: the file could not be written");
  // The signature is checked over the bytes read back from disk, not over those received, and the
  // whole file is held in memory for it.
  auto data = read_file(templ);
  if (!data) return drop("download: the file could not be read");
  if (auto v = verify_signature(*data, release->signature, s.public_key); !v) return drop("signature: " + v.error());
  return std::optional<Found>(Found{release->version, templ});
}

}  // namespace kovira::updater
