/*
 * Hands each libFuzzer input to the JSON checks.
 */
#include <cstddef>
#include <cstdint>

// Parameter types must match json.cpp, or linking fails.
int kovira_fuzz_json(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kovira_fuzz_json(data, size);
}
