// The window and tray icons, drawn from the pages' icon by scripts/make-icons.sh and
// built into the program.
#include "kovira/desktop/context.hpp"

// The end label directly follows the file's bytes, so its distance from the start label is the
// length. Nothing else records the size.
#define KOVIRA_ICON(name, file)        \
  ".balign 16\n"                       \
  ".global " name "\n"                 \
  ".hidden " name "\n" name ":\n"      \
  ".incbin \"" KOVIRA_ICON_DIR "/" file "\"\n" \
  ".global " name "_end\n"             \
  ".hidden " name "_end\n" name "_end:\n"

// `.previous` returns to the section that was active before; otherwise whatever the compiler emits
// next would land in `.rodata`.
asm(".section .rodata\n" KOVIRA_ICON("kovira_window_icon_png", "32x32.png")
        KOVIRA_ICON("kovira_tray_icon_png", "icon.png") ".previous\n");

extern "C" const char kovira_window_icon_png[], kovira_window_icon_png_end[];
extern "C" const char kovira_tray_icon_png[], kovira_tray_icon_png_end[];

namespace kovira::desktop {

std::string_view window_icon_png() {
  // The length is passed explicitly because PNG data holds zero bytes and has no terminator.
  return {kovira_window_icon_png, static_cast<std::size_t>(kovira_window_icon_png_end - kovira_window_icon_png)};
}

std::string_view tray_icon_png() {
  return {kovira_tray_icon_png, static_cast<std::size_t>(kovira_tray_icon_png_end - kovira_tray_icon_png)};
}

}  // namespace kovira::desktop
