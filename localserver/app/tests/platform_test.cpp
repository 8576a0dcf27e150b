/*
 * Exercises the install marker, the privacy of the data files, the default data folder and the
 * browser launcher against real files, modes and child processes. Each file test works in its own
 * temporary folder and compares what the call reports with what is then found on disk. The
 * launcher tests put a shell script named xdg-open first in PATH and read what it wrote about its
 * arguments, descriptors or signals. Umask, environment and signal settings are shared by the
 * process, so tests that change them matter to those that run later.
 */
#include "kovira/app/platform.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "kovira/uuid.hpp"

namespace kovira::app {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so it needs a writable string rather
    // than a temporary path.
    std::string templ = (fs::temp_directory_path() / "kovira-app-XXXXXX").string();
    path = mkdtemp(templ.data());
  }
  // Owner permissions come back first, because a folder without them could not be emptied. The
  // error_code overloads keep a failed cleanup from throwing out of the destructor.
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, ec);
    fs::remove_all(path, ec);
  }
};

// A file that cannot be opened reads as an empty string, so a missing result shows up as a failed
// comparison.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(InstallMarker, WrittenWhenMissingOrNotText) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file
    bool kept;
  };
  // An empty file counts as text and is kept, while bytes that are not UTF-8 are replaced just as
  // a missing file is created.
  for (const Case& c : {Case{"missing", std::nullopt, false}, Case{"not text", "\xff\xfe\x80", false},
                        Case{"empty", "", true}, Case{"present", "an earlier marker", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path marker = dir.path / "r743f8";
    if (c.before) std::ofstream(marker, std::ios::binary) << *c.before;
    MarkerOutcome got = ensure_install_marker(marker.string());
    EXPECT_FALSE(got.write_error);
    if (c.kept) {
      ASSERT_TRUE(got.existing);
      EXPECT_EQ(*got.existing, *c.before);
      EXPECT_EQ(read_file(marker), *c.before);
    } else {
      EXPECT_FALSE(got.existing);
      std::string written = read_file(marker);
      // A UUID in text form is 32 hex digits and 4 hyphens, so 36 bytes also rules out a trailing
      // newline.
      EXPECT_EQ(written.size(), 36u);
      EXPECT_TRUE(parse_uuid(written).has_value()) << written;
    }
  }
}

TEST(InstallMarker, UnwritablePlaceReportsTheError) {
  // A folder where the marker would go cannot be read as text nor written over.
  TempDir dir;
  // Unlike a file without write permission, a folder refuses to be opened for writing even when
  // the tests run as root.
  fs::create_directory(dir.path / "r743f8");
  MarkerOutcome got = ensure_install_marker((dir.path / "r743f8").string());
  EXPECT_FALSE(got.existing);
  EXPECT_TRUE(got.write_error);
}

// Uses lstat, so a link gives its own mode and not its target's. The mask keeps the sticky and
// set-id bits beside the permissions, and a path that cannot be examined gives 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Sets the process's umask for the scope: the files must be private whatever it is.
struct Umask {
  mode_t old;
  // umask sets the new mask and returns the previous one in a single call, which is how the old
  // value is saved.
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
};

TEST(PrivateData, MadeOwnerOnlyWhateverTheUmask) {
  // With a mask of 0 nothing is taken away from the requested modes, so 0700 and 0600 below must
  // come from the code under test.
  Umask open_umask(0);
  TempDir dir;
  const fs::path data = dir.path / "share" / "kovira";
  ASSERT_TRUE(make_private_folder(data.string()).ok());
  EXPECT_EQ(mode_of(dir.path / "share"), 0700u);
  EXPECT_EQ(mode_of(data), 0700u);
  // Calling it again on a folder that already exists must succeed, as happens on a later start.
  EXPECT_TRUE(make_private_folder(data.string()).ok());

  const fs::path db = data / "zdevdb-4";
  // The database does not exist yet: it is created empty with mode 0600, and a file made that way
  // is not reported as tightened.
  const PrivacyOutcome got = make_data_private(db.string(), (data / "r743f8").string());
  EXPECT_TRUE(got.tightened.empty());
  EXPECT_FALSE(got.left_open);
  EXPECT_EQ(mode_of(db), 0600u);
  EXPECT_EQ(fs::file_size(db), 0u);
  EXPECT_FALSE(ensure_install_marker((data / "r743f8").string()).write_error);
  EXPECT_EQ(mode_of(data / "r743f8"), 0600u);
}

TEST(PrivateData, LooserFilesAndFolderFoundAtStartAreTightened) {
  TempDir dir;
  const fs::path data = dir.path / "kovira";
  fs::create_directory(data);
  ::chmod(data.c_str(), 0755);
  const fs::path db = data / "kvr-4";
  struct Case {
    fs::path path;
    unsigned before, after;
  };
  // The last entry shares the database's prefix but is not one of its companion files, so it must
  // keep 0644.
  const std::vector<Case> cases{{db, 0644, 0600},
                                {data / "kvr-4-journal", 0640, 0600},
                                {data / "kvr-4-wal", 0666, 0600},
                                {data / "kvr-4-shm", 0604, 0600},
                                {data / "r743f8", 0644, 0600},
                                {data / "kvr-4-other", 0644, 0644}};
  for (const Case& c : cases) {
    std::ofstream(c.path) << "x";
    ::chmod(c.path.c_str(), c.before);
  }
  // A link is not followed: what it names is someone else's business.
  const fs::path elsewhere = dir.path / "elsewhere";
  std::ofstream(elsewhere) << "x";
  ::chmod(elsewhere.c_str(), 0644);
  // The regular file written by the loop has to go first, since a symlink cannot be created over
  // an existing name.
  fs::remove(data / "kvr-4-wal");
  fs::create_symlink(elsewhere, data / "kvr-4-wal");

  const PrivacyOutcome got = make_data_private(db.string(), (data / "r743f8").string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    // This path is now a link, whose own mode says nothing; its target is checked after the loop.
    if (c.path.filename() == "kvr-4-wal") continue;
    EXPECT_EQ(mode_of(c.path), c.after);
  }
  EXPECT_EQ(mode_of(elsewhere), 0644u);
  EXPECT_EQ(mode_of(data), 0700u);
  // Five entries: the folder, the database, its journal and shm files, and the marker. The link
  // and the unrelated file are not counted, and the folder comes first.
  EXPECT_EQ(got.tightened.size(), 5u);
  ASSERT_FALSE(got.tightened.empty());
  EXPECT_EQ(got.tightened.front().path, data.string());
  EXPECT_EQ(got.tightened.front().from, 0755u);
  EXPECT_EQ(got.tightened.front().to, 0700u);
  // Once tightened, a second start finds nothing to change.
  EXPECT_TRUE(make_data_private(db.string(), (data / "r743f8").string()).tightened.empty());
}

TEST(PrivateData, SharedFoldersAreLeftOpen) {
  TempDir dir;
  const char* old_home = std::getenv("HOME");
  // Copied at once, because a later setenv may invalidate the pointer that getenv returned.
  const std::string saved = old_home ? old_home : "";
  struct Case {
    const char* name;
    fs::path folder;
    unsigned mode;
    bool is_home;
  };
  // Both bear the program's name, and still are not its alone.
  for (const Case& c : {Case{"home folder", dir.path / "kovira", 0755, true},
                        Case{"sticky shared folder", dir.path / "tmp" / "kovira", 01777, false}}) {
    SCOPED_TRACE(c.name);
    fs::create_directories(c.folder);
    ::chmod(c.folder.c_str(), c.mode);
    if (c.is_home) setenv("HOME", c.folder.c_str(), 1);
    const PrivacyOutcome got =
        make_data_private((c.folder / "zdevdb-4").string(), (c.folder / "r743f8").string());
    // left_open names a folder that bears the program's name yet is shared. The folder keeps its
    // mode, but the database inside it still becomes 0600.
    EXPECT_EQ(got.left_open, c.folder.string());
    EXPECT_EQ(mode_of(c.folder), c.mode);
    EXPECT_EQ(mode_of(c.folder / "zdevdb-4"), 0600u);
  }
  setenv("HOME", saved.c_str(), 1);
}

// The desktop keeps its database directly in $XDG_DATA_HOME, the folder of every
// program's data: that folder keeps its mode, and only the program's files in it are
// tightened. A folder is the program's own by its real name, not by the name a link
// or a path with "." gives it.
TEST(PrivateData, OnlyTheProgramsOwnFolderIsTightened) {
  TempDir dir;
  const fs::path share = dir.path / "share";
  fs::create_directory(share);
  fs::create_directory(share / "kovira");
  fs::create_directory(dir.path / "elsewhere");
  fs::create_directory_symlink(dir.path / "elsewhere", dir.path / "linked");
  fs::create_directory(dir.path / "linked-kovira");
  // The path ends in the program's name but resolves to share, so judging by the last component
  // alone would wrongly tighten share.
  fs::create_directory_symlink(share, dir.path / "linked-kovira" / "kovira");
  struct Case {
    const char* name;
    fs::path db;      // as the program is given it
    fs::path folder;  // the folder that holds it
    bool own;
  };
  for (const Case& c : {
           Case{"the desktop's data home", share / "kvr-4", share, false},
           Case{"the program's folder", share / "kovira" / "zdevdb-4", share / "kovira", true},
           Case{"the program's folder through \".\"", share / "kovira" / "." / "zdevdb-4",
                share / "kovira", true},
           Case{"a link named for the program", dir.path / "linked-kovira" / "kovira" / "kvr-4", share, false},
           Case{"a link to a folder of another name", dir.path / "linked" / "zdevdb-4",
                dir.path / "elsewhere", false},
       }) {
    SCOPED_TRACE(c.name);
    ::chmod(c.folder.c_str(), 0755);
    std::ofstream(c.db) << "x";
    ::chmod(c.db.c_str(), 0644);
    const fs::path marker = c.db.parent_path() / "r743f8";
    std::ofstream(marker) << "x";
    ::chmod(marker.c_str(), 0644);

    const PrivacyOutcome got = make_data_private(c.db.string(), marker.string());
    EXPECT_EQ(mode_of(c.folder), c.own ? 0700u : 0755u);
    EXPECT_EQ(mode_of(c.db), 0600u);
    EXPECT_EQ(mode_of(marker), 0600u);
    // A folder of another name is reported in shared_folder, whereas left_open stays empty here
    // because no case is a home or sticky folder.
    EXPECT_EQ(got.shared_folder.has_value(), !c.own);
    EXPECT_FALSE(got.left_open);
    // The program's own folder gives three changes: folder, database and marker. Elsewhere the two
    // files alone are tightened.
    ASSERT_EQ(got.tightened.size(), c.own ? 3u : 2u);
    if (c.own) {
      EXPECT_EQ(got.tightened.front().to, 0700u);
    }
    // The first and fourth cases both end up in share, so the files are removed to let each case
    // begin without them.
    fs::remove(c.db);
    fs::remove(marker);
  }
}

TEST(Platform, DataFolderFollowsXdg) {
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  std::string saved = old_xdg ? old_xdg : "";
  setenv("XDG_DATA_HOME", "/srv/data", 1);
  EXPECT_EQ(default_data_dir(), "/srv/data/kovira");
  // The XDG specification calls for absolute paths, so a relative value is passed over and the
  // folder is built from HOME instead.
  setenv("XDG_DATA_HOME", "relative/is/ignored", 1);
  setenv("HOME", "/home/host", 1);
  EXPECT_EQ(default_data_dir(), "/home/host/.local/share/kovira");
  if (old_xdg) setenv("XDG_DATA_HOME", saved.c_str(), 1); else unsetenv("XDG_DATA_HOME");
}

TEST(Platform, BrowserOpenerPassesTheAddressAsOneArgument) {
  TempDir dir;
  fs::path script = dir.path / "xdg-open";
  fs::path out = dir.path / "args";
  // The script records its argument count and first argument. The test reads the file straight
  // after the call, so it needs the launcher to have finished by then.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" << out.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (dir.path.string() + ":" + old_path).c_str(), 1);
  // A shell given this text unquoted would split it at the ampersand and semicolon, and would run
  // touch, leaving a file x in the current folder.
  const std::string url = "http://127.0.0.1:22280/?a=1&b=$(touch x); echo hi";
  auto opened = open_in_browser(url);
  // PATH is restored before the assertions, since a failing ASSERT returns from the test at once.
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(read_file(out), "1\n" + url + "\n");
  EXPECT_FALSE(fs::exists(fs::current_path() / "x"));
}

TEST(Platform, BrowserOpenerGetsNoneOfTheServersFiles) {
  TempDir dir;
  // Open without close-on-exec, as the server's sockets are.
  const int fd = ::open("/dev/null", O_RDONLY);
  // Descriptors 0 to 2 are the standard streams, which a child may well have open, so a lower
  // number would prove nothing.
  ASSERT_GE(fd, 3);
  fs::path script = dir.path / "xdg-open";
  fs::path out = dir.path / "fd";
  // $$ is the shell's own process id, so the script looks for the inherited number among its own
  // descriptors.
  std::ofstream(script) << "#!/bin/sh\nif [ -e /proc/$$/fd/" << fd << " ]; then echo open; else echo closed; fi > '"
                        << out.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (dir.path.string() + ":" + old_path).c_str(), 1);
  auto opened = open_in_browser("http://localhost/");
  setenv("PATH", old_path.c_str(), 1);
  ::close(fd);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(read_file(out), "closed\n");
}

// The server blocks its stop signals for the thread that waits for them and ignores
// SIGPIPE: the launcher and the browser it starts begin with neither.
TEST(Platform, BrowserOpenerStartsWithNoSignalBlockedOrIgnored) {
  TempDir dir;
  fs::path script = dir.path / "xdg-open";
  fs::path out = dir.path / "signals";
  // Read by the shell itself: a command it forks would see the mask it holds while forking.
  std::ofstream(script) << "#!/bin/sh\nwhile read -r name value; do case $name in SigBlk:|SigIgn:) "
                           "printf '%s\\t%s\\n' \"$name\" \"$value\";; esac; done < /proc/$$/status > '"
                        << out.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  sigset_t stop, before;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  // A blocked mask and an ignored signal both survive fork and exec, so without a reset in the
  // launcher the script would inherit them.
  pthread_sigmask(SIG_BLOCK, &stop, &before);
  struct sigaction ignore {}, was {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &was);
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (dir.path.string() + ":" + old_path).c_str(), 1);
  auto opened = open_in_browser("http://localhost/");
  setenv("PATH", old_path.c_str(), 1);
  sigaction(SIGPIPE, &was, nullptr);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_TRUE(opened.ok()) << opened.error();
  const std::string lines = read_file(out);
  // Skips the name, colon and tab, then reads 16 hex digits. A missing line gives all bits set, so
  // the checks below fail instead of passing unnoticed.
  auto mask = [&](const std::string& name) {
    const auto at = lines.find(name + ":\t");
    return at == std::string::npos ? ~0ull : std::stoull(lines.substr(at + name.size() + 2, 16), nullptr, 16);
  };
  // The kernel stores signal n in bit n - 1: SIGHUP (1) is 0x1 and SIGTERM (15) is 0x4000, so the
  // blocked mask is tested against 0x4001.
  const auto bit = [](int signal) { return 1ull << (signal - 1); };
  EXPECT_EQ(mask("SigBlk") & (bit(SIGTERM) | bit(SIGHUP)), 0u) << lines;
  EXPECT_EQ(mask("SigIgn") & bit(SIGPIPE), 0u) << lines;
}

TEST(Platform, BrowserOpenerMissingIsAnError) {
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // PATH is replaced rather than extended, so that an xdg-open installed on the machine cannot be
  // found.
  setenv("PATH", "/nonexistent", 1);
  auto opened = open_in_browser("http://localhost/");
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_FALSE(opened.ok());
}

}  // namespace
}  // namespace kovira::app
