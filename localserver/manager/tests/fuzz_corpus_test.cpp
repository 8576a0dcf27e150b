// Every kept input of the page request frame's fuzz target, replayed.
#include "replay.hpp"
#include "targets.hpp"

TEST(FuzzCorpus, KeptInputsRunClean) {
  kovira::fuzz::replay_targets({{"page_request", kovira_fuzz_page_request}});
}
