/*
 * Prints the version and, without the version flag, two lines on what the build contains, then
 * exits without starting a server.
 */
#include <CLI/CLI.hpp>

#include <cstdio>

int main(int argc, char** argv) {
  CLI::App app{"Kovira: the karaoke host's local server"};
  bool show_version = false;
  app.add_flag("-V,--version", show_version, "print the version and exit");
  // The macro itself returns from main on --help or a refused option, so nothing below runs then.
  CLI11_PARSE(app, argc, argv);

  std::printf("kovira %s\n", KOVIRA_VERSION);
  if (show_version) return 0;
  std::printf(
      "built so far: the shared records and JSON codecs, the song database, the media scanner "
      "and the player page\n");
  std::printf("the local server (routes, manager, cloud connection) is not part of this build yet\n");
  return 0;
}
