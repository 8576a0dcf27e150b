#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

int kovira_fuzz_json(const std::uint8_t* data, std::size_t size);

TEST(FuzzCorpus, SeedsRunClean) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(KOVIRA_FUZZ_CORPUS_DIR)) {
    SCOPED_TRACE(entry.path().string());
    std::fprintf(stderr, "seed %s\n", entry.path().filename().c_str());
    std::ifstream in(entry.path(), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    kovira_fuzz_json(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    ++count;
  }
  EXPECT_GT(count, 0u);
}
