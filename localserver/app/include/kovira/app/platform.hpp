#pragma once
// What the server asks of the machine it runs on.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovira/expected.hpp"

namespace kovira::app {

// The platform's name and file-name separator as the host console splits paths.
inline constexpr std::string_view kSystemName = "linux";
inline constexpr std::string_view kPathSeparator = "/";

// The machine's first IPv4 address that is not a loopback one, in dotted form.
std::optional<std::string> local_ipv4();

// The user's home folder, from $HOME or the password database.
std::optional<std::string> home_dir();

// The name of the program's own data folder.
inline constexpr std::string_view kDataFolderName = "kovira";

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
// The marker is written owner-only (0600).
MarkerOutcome ensure_install_marker(const std::string& path = "r743f8");

// The database holds the cloud token and the local passcode: the database, its
// journal files and the install marker are the user's alone (0600), and so is the
// program's own data folder (0700), whatever the umask. A folder is the program's
// own when the program made it or when it is named for the program (`kovira`, as
// under $XDG_DATA_HOME); a folder that other programs share (the desktop keeps its
// database directly in $XDG_DATA_HOME) keeps its mode, and only the program's
// files in it are tightened.

// Creates `folder` and its missing parents owner-only; an existing folder is left
// as it is.
Expected<void, std::string> make_private_folder(const std::string& folder);

struct PrivacyChange {
  std::string path;
  unsigned from = 0;  // permission bits
  unsigned to = 0;
};
struct PrivacyOutcome {
  // Files and the folder whose group or other bits were taken away.
  std::vector<PrivacyChange> tightened;
  // The program's own folder holding the database is open to others and was left
  // so: it is the root, the home folder, a shared (sticky) folder or another user's.
  std::optional<std::string> left_open;
  // The folder holding the database is open to others and is not the program's own:
  // its mode is left to its owner.
  std::optional<std::string> shared_folder;
  // The database file could not be made beforehand (SQLite then tries on its own).
  std::optional<std::string> create_error;
};
// At start, before the database is opened: tightens the folder holding `db_file`
// when it is the program's own, and the database file and its "-journal", "-wal"
// and "-shm" files and `marker` where they are open to others, and creates the database file empty and 0600 when it is
// missing, so that the journals SQLite makes (with the database file's mode) are
// private too. Symbolic links and other users' files are left alone.
PrivacyOutcome make_data_private(const std::string& db_file, const std::string& marker);

}  // namespace kovira::app
