#pragma once
// The process's time zone, named once at start.
#include <filesystem>
#include <optional>
#include <string>

namespace kovira {

// Names the system's time zone in TZ when TZ is unset, and reads it in. Unset, the
// C library starts its zone set-up over at every mktime, which libarchive calls for
// each entry of an archive: it copies its note of TZ anew and looks at
// /etc/localtime again, on the scanner's reading threads while others convert
// times for the log. Named, later calls find it unchanged and return at once. The
// name is the one that /etc/localtime links to under the zone folder (the same
// file, so every local time stays as it was), or "UTC" when there is no
// /etc/localtime; TZ stays unset when the file has no such name.
//
// Call it at the start of main, before any thread exists: TZ is written with
// setenv, which no other thread may overlap.
void name_time_zone();

// The name that `name_time_zone` gives TZ for the zone file `localtime` (a link
// into `zone_folder`); none when it has none.
std::optional<std::string> time_zone_name(const std::filesystem::path& localtime,
                                          const std::filesystem::path& zone_folder);

}  // namespace kovira
