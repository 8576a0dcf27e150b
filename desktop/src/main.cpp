// The desktop program: the shell on GTK, or headless without a display.
#include <cstdlib>

#include "kovira/desktop/desktop.hpp"

int main(int argc, char** argv) {
  using namespace kovira::desktop;
  auto shell = make_shell(choose_backend(std::getenv("KOVIRA_DESKTOP_BACKEND"), std::getenv("DISPLAY"),
                                         std::getenv("WAYLAND_DISPLAY")));
  Desktop desktop(*shell, system_services());
  if (auto status = desktop.start(argc, argv)) return *status;
  return desktop.run();
}
