#pragma once
// What the server asks of the machine it runs on.
#include <optional>
#include <string>
#include <string_view>

#include "kovira/expected.hpp"

namespace kovira::app {

// The platform's name and file-name separator as the host console splits paths.
inline constexpr std::string_view kSystemName = "linux";
inline constexpr std::string_view kPathSeparator = "/";

// The machine's first IPv4 address that is not a loopback one, in dotted form.
std::optional<std::string> local_ipv4();

// The user's home folder, from $HOME or the password database.
std::optional<std::string> home_dir();

// Where the program keeps its data: $XDG_DATA_HOME/kovira, else
// ~/.local/share/kovira.
std::optional<std::string> default_data_dir();

// Opens `url` with the desktop's default program (xdg-open, run with an argument
// vector, never through a shell) and waits for the launcher to return. Blocking.
Expected<void, std::string> open_in_browser(const std::string& url);

// The install marker "r743f8" in the working folder: its text when it reads as
// UTF-8 text, otherwise a new random UUID is written there (the error text when
// that fails).
struct MarkerOutcome {
  std::optional<std::string> existing;   // the content found
  std::optional<std::string> write_error;
};
MarkerOutcome ensure_install_marker(const std::string& path = "r743f8");

}  // namespace kovira::app
