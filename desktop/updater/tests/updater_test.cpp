/*
 * Exercises the updater's public functions with keys, signatures and a certificate made at run
 * time, so no fixtures are stored. KeyPair writes the same key and signature texts that
 * verify_signature reads, and HttpsFolder runs an openssl server as a child process over a
 * temporary folder. The last test joins the two: it serves a manifest and a release, then runs
 * check_for_update against them, with the server's own certificate as the trust root. That test is
 * skipped when the server cannot be started.
 */
#include "kovira/updater/updater.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

// POSIX leaves this declaration to the program. Passing it on gives the spawned server the test's
// environment.
extern char** environ;

namespace kovira::updater {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

std::string b64(const Bytes& b) {
  // EVP_EncodeBlock also writes a closing zero byte, hence the extra 1: 4 input bytes need 8
  // characters plus that byte. The resize below drops it again.
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(), static_cast<int>(b.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}
std::string b64(std::string_view s) { return b64(Bytes(s.begin(), s.end())); }

// An Ed25519 key pair in the two-line key format, made for the test.
struct KeyPair {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  // Written into both the key text and the signature text, where the verifier compares the two.
  Bytes id{1, 2, 3, 4, 5, 6, 7, 8};

  // A different first byte gives two pairs different key ids. A signature by the other pair is
  // then refused at the id comparison, before any cryptographic check.
  explicit KeyPair(unsigned char id0 = 1) {
    id[0] = id0;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                     EVP_PKEY_CTX_free);
    EVP_PKEY* k = nullptr;
    EVP_PKEY_keygen_init(ctx.get());
    EVP_PKEY_keygen(ctx.get(), &k);
    // Key generation allocates the key, and the smart pointer takes it over here.
    key.reset(k);
  }
  Bytes sign(const Bytes& msg) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // As in the verifier, the digest stays null because Ed25519 hashes by itself.
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
    Bytes sig(64);
    // Holds the buffer size going in and the signature length coming out.
    std::size_t n = sig.size();
    EVP_DigestSign(ctx.get(), sig.data(), &n, msg.data(), msg.size());
    return sig;
  }
  // Builds the 42-byte key record (2 of tag, 8 of id, 32 of key), encodes it as the second line of
  // a text, then encodes the whole text once more, because the settings carry it that way.
  std::string public_text() const {
    Bytes pk(32);
    std::size_t n = pk.size();
    EVP_PKEY_get_raw_public_key(key.get(), pk.data(), &n);
    Bytes line{'E', 'd'};
    line.insert(line.end(), id.begin(), id.end());
    line.insert(line.end(), pk.begin(), pk.end());
    return b64("untrusted comment: minisign public key 0807060504030201\n" + b64(line) + "\n");
  }
  // prehashed: the signature covers the BLAKE2b-512 hash of the data.
  std::string signature(std::string_view data, bool prehashed, std::string trusted = "timestamp:1700000000") const {
    Bytes msg(data.begin(), data.end());
    if (prehashed) {
      Bytes h(64);
      unsigned int n = 0;
      EVP_Digest(data.data(), data.size(), h.data(), &n, EVP_blake2b512(), nullptr);
      msg = h;
    }
    Bytes sig = sign(msg);
    // The second letter tells the verifier whether to hash the data first, so it must agree with
    // the branch above.
    Bytes line{'E', static_cast<unsigned char>(prehashed ? 'D' : 'd')};
    line.insert(line.end(), id.begin(), id.end());
    line.insert(line.end(), sig.begin(), sig.end());
    // The second signature covers the first one plus the bare comment; the "trusted comment: "
    // prefix is in the text but not in the signed bytes.
    Bytes global_msg = sig;
    global_msg.insert(global_msg.end(), trusted.begin(), trusted.end());
    return b64("untrusted comment: signature from kovira secret key\n" + b64(line) + "\ntrusted comment: " + trusted +
               "\n" + b64(sign(global_msg)) + "\n");
  }
};

TEST(UpdaterVersions, Order) {
  struct Case {
    const char* a;
    const char* b;
    std::optional<int> order;
  };
  // Rows such as 0.17.10 against 0.17.9 and rc.2 against rc.10 would come out the other way round
  // if numbers were compared as plain text. The nullopt rows are versions that must fail to parse.
  const Case cases[] = {
      {"0.17.8", "0.17.8", 0},   {"0.17.9", "0.17.8", 1},        {"0.18.0", "0.17.10", 1},
      {"0.17.10", "0.17.9", 1},  {"1.0.0", "0.99.99", 1},        {"0.17.8-beta", "0.17.8", -1},
      {"0.17.8-alpha", "0.17.8-beta", -1}, {"0.17.8-rc.2", "0.17.8-rc.10", -1}, {"0.17.8-rc.1", "0.17.8-rc", 1},
      {"v0.17.9", "0.17.8", 1},  {"0.17.8+build5", "0.17.8", 0}, {"0.17", "0.17.8", std::nullopt},
      {"0.17.x", "0.17.8", std::nullopt}, {"", "0.17.8", std::nullopt}, {"0.17.8-", "0.17.8", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

// The same placeholders are given percent-encoded and plain, and both must be filled.
TEST(UpdaterEndpoint, PlaceholdersFilled) {
  EXPECT_EQ(endpoint_url("https://u.test/v1-upt/%7B%7Btarget%7D%7D/%7B%7Bcurrent_version%7D%7D", "linux-x86_64", "0.17.8"),
            "https://u.test/v1-upt/linux-x86_64/0.17.8");
  EXPECT_EQ(endpoint_url("https://u.test/{{target}}/{{current_version}}", "t", "1.0.0"), "https://u.test/t/1.0.0");
}

TEST(UpdaterSignature, DetachedSignatureChecks) {
  const KeyPair key(1), other(9);
  const std::string data = "release bytes\n";
  struct Case {
    const char* name;
    std::string signature;
    std::string data;
    std::string key;
    bool good;
  };
  // Starts as a valid signature text; the block below alters only its trusted comment. The
  // signature over the data still holds, so the case can fail only at the second signature.
  std::string bad_comment = key.signature(data, true);
  {
    // The trusted comment changed after signing.
    std::string text;
    auto decoded = Bytes(bad_comment.size());
    const int n = EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(bad_comment.data()),
                                  static_cast<int>(bad_comment.size()));
    text.assign(decoded.begin(), decoded.begin() + n);
    // Decoded padding appears as zero bytes at the end. The text itself has none, so trimming them
    // restores its true length.
    text.erase(text.find_last_not_of('\0') + 1);
    auto at = text.find("timestamp:1700000000");
    // The new stamp is also 20 characters long, so only the content changes.
    text.replace(at, 20, "timestamp:1800000000");
    bad_comment = b64(text);
  }
  // Beside the two good forms, each row breaks one input. "***" and "%%%" already fail on length,
  // as 3 characters are not a multiple of 4, and the empty signature is refused by the same test.
  const Case cases[] = {
      {"plain", key.signature(data, false), data, key.public_text(), true},
      {"prehashed", key.signature(data, true), data, key.public_text(), true},
      {"changed data", key.signature(data, true), data + "x", key.public_text(), false},
      {"another key's signature", other.signature(data, true), data, key.public_text(), false},
      {"changed trusted comment", bad_comment, data, key.public_text(), false},
      {"not base64", "***", data, key.public_text(), false},
      {"key not base64", key.signature(data, true), data, "%%%", false},
      {"empty signature", "", data, key.public_text(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = verify_signature(c.data, c.signature, c.key);
    EXPECT_EQ(v.ok(), c.good) << (v ? "" : v.error());
  }
}

// A loopback HTTPS server serving a folder (openssl s_server -WWW).
class HttpsFolder {
 public:
  HttpsFolder() {
    std::string templ = (fs::temp_directory_path() / "kovira-upd-XXXXXX").string();
    // mkdtemp edits the template in place and returns it, so the string must be writable.
    dir_ = mkdtemp(templ.data());
    // Only this subfolder is served; the key, the certificate and the downloads lie beside it.
    root_ = dir_ / "www";
    fs::create_directories(root_);
    // The certificate is self-signed, so the same file can serve as the client's trust root. The
    // IP entry is needed because curl checks the address in the URL against the certificate's
    // names.
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                            "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                            (dir_ / "key.pem").string() + "' -out '" + (dir_ / "cert.pem").string() +
                            "' >/dev/null 2>&1";
    ok_ = std::system(cmd.c_str()) == 0;
    if (!ok_) return;
    port_ = free_port();
    const std::string accept = "127.0.0.1:" + std::to_string(port_);
    // Named strings, because argv below only borrows their characters and they must live until the
    // spawn.
    const std::string cert = (dir_ / "cert.pem").string(), key = (dir_ / "key.pem").string();
    const char* argv[] = {"openssl", "s_server", "-quiet", "-WWW", "-accept", accept.c_str(), "-cert", cert.c_str(),
                          "-key", key.c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The -WWW mode resolves request paths against the working directory, so the child has to
    // start in the served folder.
    posix_spawn_file_actions_addchdir_np(&fa, root_.c_str());
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    ok_ = posix_spawnp(&pid_, "openssl", &fa, nullptr, const_cast<char**>(argv), environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    // A successful spawn only means that the process exists, so the port is polled before any test
    // connects.
    ok_ = ok_ && wait_listening();
  }
  ~HttpsFolder() {
    // The guard matters: kill with -1 would signal every process the user may signal. The child is
    // stopped and reaped before its folder is deleted.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool ok() const { return ok_; }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::string ca() const { return (dir_ / "cert.pem").string(); }
  // May be called while the server runs, which lets each case add its own manifest. Missing parent
  // folders are made first.
  void put(const std::string& path, const std::string& body) const {
    fs::create_directories((root_ / path).parent_path());
    std::ofstream(root_ / path, std::ios::binary) << body;
  }
  fs::path dir() const { return dir_; }

 private:
  static std::uint16_t free_port() {
    // Binding with port 0 lets the kernel pick a free port, which getsockname then reports. The
    // socket is closed so that the server can bind that port itself.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
  }
  bool wait_listening() const {
    // Up to 200 tries with 50 ms between them, about 10 seconds in all, each on a fresh socket.
    for (int i = 0; i < 200; ++i) {
      int s = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port_);
      const bool up = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(s);
      if (up) return true;
      usleep(50 * 1000);
    }
    return false;
  }
  fs::path dir_, root_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool ok_ = false;
};

TEST(UpdaterCheck, ManifestDownloadAndSignatureOverLoopbackHttps) {
  HttpsFolder server;
  if (!server.ok()) GTEST_SKIP() << "openssl s_server is not usable here";
  const KeyPair key(1), other(9);
  const std::string release = "the release archive\n";
  server.put("release.bin", release);
  auto manifest = [&](const std::string& version, const std::string& signature) {
    // The additional "extra" member checks that a field Release does not know leaves the manifest
    // readable.
    return R"({"version":")" + version + R"(","url":")" + server.base() + R"(release.bin","signature":")" + signature +
           R"(","notes":"n","pub_date":"2026-01-01T00:00:00Z","extra":1})";
  };
  struct Case {
    const char* name;
    // Also names the served manifest file, so each case has its own version and never meets
    // another's manifest.
    std::string current;
    std::string manifest;
    bool trust;
    const char* outcome;  // "found", "none", or a part of the error
  };
  const Case cases[] = {
      {"newer and signed", "0.17.8", manifest("0.18.0", key.signature(release, true)), true, "found"},
      {"signed by another key", "0.17.9", manifest("0.18.0", other.signature(release, true)), true, "signature: "},
      {"same version", "0.17.10", manifest("0.17.10", key.signature(release, true)), true, "none"},
      {"older version", "0.17.11", manifest("0.17.3", key.signature(release, true)), true, "none"},
      {"not a manifest", "0.17.12", "<html>", true, "manifest: "},
      {"untrusted certificate", "0.17.13", manifest("0.18.0", key.signature(release, true)), false, "manifest: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.put("v1-upt/linux-x86_64/" + c.current, c.manifest);
    UpdateSettings s;
    s.endpoint = server.base() + "v1-upt/%7B%7Btarget%7D%7D/%7B%7Bcurrent_version%7D%7D";
    s.public_key = key.public_text();
    // Fixed instead of taken from current_target(), so the served path matches on other machines
    // too.
    s.target = "linux-x86_64";
    s.current_version = c.current;
    if (c.trust) s.ca_file = server.ca();
    else s.ca_file = (server.dir() / "none.pem").string();
    // Downloads land in the folder that the leftover check below scans.
    s.download_dir = server.dir();
    auto got = check_for_update(s);
    const std::string outcome(c.outcome);
    if (outcome == "found") {
      ASSERT_TRUE(got) << got.error();
      // Success alone is not enough: an empty optional would mean that no newer release was found.
      ASSERT_TRUE(got.value());
      EXPECT_EQ(got.value()->version, "0.18.0");
      std::ifstream in(got.value()->file, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), release);
      // An accepted file is the caller's to delete, and the leftover check at the end of the loop
      // would trip over it.
      fs::remove(got.value()->file);
    } else if (outcome == "none") {
      ASSERT_TRUE(got) << got.error();
      EXPECT_FALSE(got.value());
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().find(outcome), std::string::npos) << got.error();
    }
    // A refused download leaves no file behind.
    for (const auto& e : fs::directory_iterator(server.dir())) {
      // rfind at position 0 tests for a prefix, so npos means that the name does not start with
      // it.
      EXPECT_EQ(e.path().filename().string().rfind("kovira-update-", 0), std::string::npos);
    }
  }
  // Plain http is refused before anything is fetched.
  UpdateSettings plain;
  // The scheme alone must make this fail, so no server is set up for the address.
  plain.endpoint = "http://127.0.0.1:9/v1-upt/{{target}}/{{current_version}}";
  plain.current_version = "0.17.8";
  plain.download_dir = server.dir();
  EXPECT_FALSE(check_for_update(plain));
}

}  // namespace
}  // namespace kovira::updater
