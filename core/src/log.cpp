/*
 * Gives out named spdlog loggers and sets their levels from one text filter. set_filter parses
 * directives into a new Filter, swaps it in under filter_mutex and then sets the level of every
 * registered logger again; target asks level_for when it creates a logger, so later ones follow
 * the same filter. Directives that cannot be read are skipped without an error. escaped stands
 * apart and makes control bytes visible in text.
 */
#include "kovira/log.hpp"

#include <spdlog/spdlog.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kovira::log {
namespace {

// all is the level given without a name. targets keeps the order of the directives, which level_in
// needs to settle ties.
struct Filter {
  std::optional<spdlog::level::level_enum> all;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> targets;
};

std::mutex filter_mutex;
Filter current_filter;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  if (lower == "warning") return spdlog::level::warn;
  // Checked before from_str, so that an "off" from there can only mean an unknown text.
  if (lower == "off") return spdlog::level::off;
  auto level = spdlog::level::from_str(lower);
  // from_str answers "off" for every text it does not know.
  if (level == spdlog::level::off) return std::nullopt;
  return level;
}

// "kovira::db" covers itself and "kovira::db::pool", not "kovira::dbx".
bool covers(std::string_view prefix, std::string_view name) {
  if (name.size() < prefix.size() || name.substr(0, prefix.size()) != prefix) return false;
  return name.size() == prefix.size() || name.substr(prefix.size(), 2) == "::";
}

// The longest covering prefix wins, and of equal ones the later. With kovira=warn,kovira::db=debug
// the name kovira::db::pool gets debug and kovira::net gets warn. A name that no prefix covers
// gets the general level, or info if none was set.
spdlog::level::level_enum level_in(const Filter& f, std::string_view name) {
  std::size_t best = 0;
  std::optional<spdlog::level::level_enum> level;
  for (const auto& [prefix, l] : f.targets) {
    if (covers(prefix, name) && (!level || prefix.size() >= best)) {
      best = prefix.size();
      level = l;
    }
  }
  if (level) return *level;
  return f.all.value_or(spdlog::level::info);
}

}  // namespace

std::shared_ptr<spdlog::logger> target(std::string_view name) {
  std::string key(name);
  if (auto existing = spdlog::get(key)) return existing;
  auto base = spdlog::default_logger();
  // The new logger shares the sinks that the default logger has at this moment.
  auto logger = std::make_shared<spdlog::logger>(key, base->sinks().begin(), base->sinks().end());
  logger->set_level(level_for(name));
  try {
    spdlog::register_logger(logger);
  } catch (const spdlog::spdlog_ex&) {
    // Another thread registered the same target first.
    if (auto existing = spdlog::get(key)) return existing;
  }
  return logger;
}

// "warn, kovira::db=debug, bogus" sets the general level to warn and one target to debug, and
// drops the last part. The old filter is replaced whole, so an empty text brings back info
// everywhere.
void set_filter(std::string_view directives) {
  Filter f;
  while (!directives.empty()) {
    auto comma = directives.find(',');
    auto part = trim(directives.substr(0, comma));
    directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(part)) f.all = *level;
      continue;
    }
    auto name = trim(part.substr(0, eq));
    if (auto level = parse_level(trim(part.substr(eq + 1))); level && !name.empty()) {
      f.targets.emplace_back(std::string(name), *level);
    }
  }
  {
    // The lock must end before apply_all, because level_for takes the same non-recursive mutex for
    // each logger.
    std::lock_guard lock(filter_mutex);
    current_filter = std::move(f);
  }
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->set_level(level_for(l->name())); });
}

spdlog::level::level_enum level_for(std::string_view name) {
  std::lock_guard lock(filter_mutex);
  return level_in(current_filter, name);
}

// Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable; 0x1b becomes \x1b.
std::string escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

}  // namespace kovira::log
