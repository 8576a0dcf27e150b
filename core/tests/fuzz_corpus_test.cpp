// Every kept input of the core's fuzz targets, replayed.
#include "replay.hpp"
#include "targets.hpp"

TEST(FuzzCorpus, KeptInputsRunClean) {
  kovira::fuzz::replay_targets({
      {"json", kovira_fuzz_json},
      {"page_request", kovira_fuzz_page_request},
      {"query", kovira_fuzz_query},
      {"relay", kovira_fuzz_relay},
  });
}
