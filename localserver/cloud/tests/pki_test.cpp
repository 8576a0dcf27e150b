// The stand-in's certificates: its private key is its owner's alone.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "cloud_fixture.hpp"

namespace kovira::cloud::test {
namespace {

unsigned mode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(StandInPki, ThePrivateKeyIsTheOwnersAloneWhateverTheUmask) {
  struct Case {
    const char* name;
    mode_t umask;
    bool earlier_key;  // a key file open to all is there already
  };
  const Case cases[] = {
      {"no umask", 0, false},
      {"no umask, an earlier key", 0, true},
      {"a umask that takes the owner's write", 0277, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string folder = dir.sub("certs");
    const std::string earlier = folder + "/server-key.pem";
    if (c.earlier_key) {
      std::ofstream(earlier) << "an earlier key";
      ::chmod(earlier.c_str(), 0666);
    }
    const mode_t before = ::umask(c.umask);
    const stand_in::TestPki pki = stand_in::make_test_pki(folder);
    ::umask(before);
    EXPECT_EQ(mode_of(pki.key_file), 0600u);
    // The stand-in serves with it.
    StandInCloud cloud(stand_in::Options{pki.cert_file, pki.key_file});
    EXPECT_FALSE(cloud.api_base().empty());
  }
}

}  // namespace
}  // namespace kovira::cloud::test
