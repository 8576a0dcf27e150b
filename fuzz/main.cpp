// The libFuzzer entry point of one target, named at compile time.
#include "kovira/log.hpp"
#include "targets.hpp"

// The fuzzer's own output is all a run shows: the log lines of millions of inputs
// would only slow it.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kovira::log::set_filter("off");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return KOVIRA_FUZZ_ENTRY(data, size);
}
