#pragma once
// Every descriptor the programs open is close-on-exec from the moment it is made
// (SOCK_CLOEXEC, accept4, O_CLOEXEC, pipe2, F_DUPFD_CLOEXEC): a flag set afterwards
// leaves a moment in which another thread may start a process that keeps it. A
// connection a child holds is never closed for its peer: the peer waits for an
// answer or an end that never comes, and a listener a child holds keeps the port.
// The processes the programs start themselves go through start_process, which
// leaves them the standard descriptors and nothing else.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovira/expected.hpp"

namespace kovira {

// A new socket, close-on-exec and non-blocking; -1 with errno set when none is made.
int open_socket_descriptor(int family, int type, int protocol);

// The next connection waiting on the listening socket `listener`, close-on-exec and
// non-blocking; -1 with errno set when there is none (EAGAIN) or it failed.
int accept_descriptor(int listener);

// The whole content of the file at `path`, read through a close-on-exec descriptor
// (a file stream cannot ask for one); nothing when it cannot be opened or read.
std::optional<std::string> read_file(const std::string& path);

// Puts `bytes` in the file at `path` in one step: written to a new file beside it
// (mode 0600 before the umask), which then takes its name. False when that failed.
bool replace_file(const std::string& path, std::string_view bytes);

// Starts `argv[0]`, looked up on PATH, with the arguments `argv` and this process's
// environment. The child gets standard input, output and error and no other
// descriptor, and begins with no signal blocked and every signal's default action,
// whatever this process blocks or ignores. Its process id, or the reason it could
// not start.
Expected<pid_t, std::string> start_process(const std::vector<std::string>& argv);

// Waits for the child `pid` to end; its wait status (as waitpid gives it), or the
// reason the wait failed. Blocking.
Expected<int, std::string> wait_process(pid_t pid);

}  // namespace kovira
