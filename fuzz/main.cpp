// The libFuzzer entry point of one target, named at compile time.
#include "targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return KOVIRA_FUZZ_ENTRY(data, size);
}
