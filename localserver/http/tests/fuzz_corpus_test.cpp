// Every kept input of the HTTP server's fuzz target, replayed against a real server.
#include "replay.hpp"
#include "targets.hpp"

TEST(FuzzCorpus, KeptInputsRunClean) {
  kovira::fuzz::replay_targets({{"http_server", kovira_fuzz_http_server}});
  kovira_fuzz_http_server_stop();
}
