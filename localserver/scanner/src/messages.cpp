/*
 * Renders a scan update message as one short line of text for the scan manager's debug log and
 * console output, giving song lists as counts rather than contents.
 */
#include "kovira/scanner/messages.hpp"

#include <spdlog/fmt/fmt.h>

namespace kovira::scanner {

std::string describe(const ScanUpdateMessage& m) {
  // The explicit return type is needed because std::visit wants one type from every branch, and
  // the InsertComplete branch returns a string literal.
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, update::Songs>) {
          return fmt::format("ScanUpdateMessage::Songs({})", v.dir);
        } else if constexpr (std::is_same_v<T, update::SongsToInsert>) {
          return fmt::format("ScanUpdateMessage::SongsToInsert({}, {})", v.songs.size(),
                             v.info.path);
        } else if constexpr (std::is_same_v<T, update::Info>) {
          return fmt::format("ScanUpdateMessage::Info(): {}", v.info.path);
        } else if constexpr (std::is_same_v<T, update::Status>) {
          // An absent list prints as 0, the same as an empty one.
          return fmt::format("ScanUpdateMessage::Status({})", v.scans ? v.scans->size() : 0);
        } else if constexpr (std::is_same_v<T, update::Complete>) {
          return fmt::format("ScanUpdateMessage::Complete() Dir: {}", v.report.dir);
        } else if constexpr (std::is_same_v<T, update::InsertSongs>) {
          return fmt::format("ScanUpdateMessage::InsertSongs()# {}", v.songs.size());
        } else if constexpr (std::is_same_v<T, update::InsertComplete>) {
          return "ScanUpdateMessage::InsertComplete";
        } else {
          // JobEnded has no test of its own: a new alternative without a branch above would land
          // here, and compile only if it has a scan_id.
          return fmt::format("ScanUpdateMessage::JobEnded({})", v.scan_id);
        }
      },
      m);
}

}  // namespace kovira::scanner
