// Every kept input of the scanner's fuzz targets, replayed.
#include "replay.hpp"
#include "targets.hpp"

TEST(FuzzCorpus, KeptInputsRunClean) {
  kovira::fuzz::replay_targets({
      {"media_name", kovira_fuzz_media_name},
      {"id3", kovira_fuzz_id3},
      {"mp3", kovira_fuzz_mp3},
      {"mp4", kovira_fuzz_mp4},
      {"unzip", kovira_fuzz_unzip},
  });
}
