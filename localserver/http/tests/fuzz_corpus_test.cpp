// Every kept input of the HTTP server's fuzz target, replayed against a real server.
#include "kovira/log.hpp"
#include "replay.hpp"
#include "targets.hpp"

// The inputs' log lines would bury the test's output. The filter is the whole
// process's: the tests that run after this one in the same process get the default
// back, as their log lines are what some of them look for.
struct QuietLog {
  QuietLog() { kovira::log::set_filter("off"); }
  ~QuietLog() { kovira::log::set_filter(""); }
};

TEST(FuzzCorpus, KeptInputsRunClean) {
  QuietLog quiet;
  kovira::fuzz::replay_targets({{"http_server", kovira_fuzz_http_server}});
  kovira_fuzz_http_server_stop();
}
