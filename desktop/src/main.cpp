// The desktop program: the shell on GTK, or headless without a display.
#include <csignal>
#include <cstdlib>

#include "kovira/desktop/desktop.hpp"
#include "kovira/time_zone.hpp"

int main(int argc, char** argv) {
  using namespace kovira::desktop;
  kovira::name_time_zone();
  // A line written after the reader of the program's output went away fails
  // instead of ending the program. A handler rather than ignoring the signal: the
  // programs it starts (the webview's, the browser opener) begin with the default.
  struct sigaction quiet {};
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);
  sigaction(SIGPIPE, &quiet, nullptr);

  auto shell = make_shell(choose_backend(std::getenv("KOVIRA_DESKTOP_BACKEND"), std::getenv("DISPLAY"),
                                         std::getenv("WAYLAND_DISPLAY")));
  Desktop desktop(*shell, system_services());
  if (auto status = desktop.start(argc, argv)) return *status;
  return desktop.run();
}
