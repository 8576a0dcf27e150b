#pragma once
// Runs every kept input of one target's corpus through its body, so an input
// that once crashed keeps being tried.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>

namespace kovira::fuzz {

inline void replay_corpus(const std::filesystem::path& dir,
                          int (*body)(const std::uint8_t*, std::size_t)) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    SCOPED_TRACE(entry.path().string());
    std::ifstream in(entry.path(), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    body(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    ++count;
  }
  EXPECT_GT(count, 0u) << dir;
}

struct Target {
  const char* name;
  int (*body)(const std::uint8_t*, std::size_t);
};

// Each target's corpus lies in a folder of its name under the kept corpus.
inline void replay_targets(std::initializer_list<Target> targets) {
  for (const auto& t : targets) {
    SCOPED_TRACE(t.name);
    replay_corpus(std::filesystem::path(KOVIRA_FUZZ_CORPUS_DIR) / t.name, t.body);
  }
}

}  // namespace kovira::fuzz
