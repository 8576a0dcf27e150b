#include "kovira/desktop/context.hpp"

#include <re2/re2.h>

#include <boost/url/parse.hpp>
#include <cstdlib>

namespace kovira::desktop {

namespace {

// Build settings, set by the build system; the defaults are the maker's hosts.
#ifndef KOVIRA_MAKER_SITE_BASE
#define KOVIRA_MAKER_SITE_BASE "https://www.kovira.app/"
#endif
#ifndef KOVIRA_MAKER_API_BASE
#define KOVIRA_MAKER_API_BASE "https://api.kovira.app/"
#endif
#ifndef KOVIRA_UPDATE_HOST
#define KOVIRA_UPDATE_HOST ""
#endif
#ifndef KOVIRA_UPDATE_PUBKEY
#define KOVIRA_UPDATE_PUBKEY ""
#endif

constexpr const char* kFixedTitle = "Kovira - 0.17.8-beta";

std::string host_of(std::string_view url) {
  auto u = boost::urls::parse_absolute_uri(url);
  return u ? std::string(u->host()) : std::string();
}

}  // namespace

HostSettings build_settings() {
  HostSettings s{KOVIRA_MAKER_SITE_BASE, KOVIRA_MAKER_API_BASE, KOVIRA_UPDATE_HOST, KOVIRA_UPDATE_PUBKEY};
  // KOVIRA_SITE_BASE replaces the web site for the server's routes, where it names the
  // base of the site's account pages; the windows' paths start from the site's root
  // above that folder.
  if (const char* site = std::getenv("KOVIRA_SITE_BASE"); site != nullptr && *site != '\0') {
    std::string_view base(site);
    constexpr std::string_view pages = "kvr/c4e1a7b3/";
    if (base.ends_with(pages)) base.remove_suffix(pages.size());
    s.site_base = std::string(base);
    if (!s.site_base.ends_with('/')) s.site_base += '/';
  }
  return s;
}

Expected<AppContext, std::string> make_context(HostSettings settings) {
  AppContext ctx;
  ctx.settings = std::move(settings);

  WindowSpec main;
  main.label = "main";
  main.content = {WindowContent::Kind::App, "index.html"};
  main.title = kFixedTitle;
  main.user_agent = kFixedTitle;
  main.inner_size = Size{1200, 800};
  // Only a minimum width is given, and a minimum needs both: the window has none.
  main.centered = true;
  main.visible = false;
  main.autoplay = true;

  WindowSpec splash;
  splash.label = "splashscreen";
  splash.content = {WindowContent::Kind::App, "splashpage.html"};
  splash.user_agent = kFixedTitle;
  splash.inner_size = Size{1200, 800};
  splash.min_size = Size{600, 500};
  splash.centered = true;
  splash.visible = true;
  splash.decorations = false;
  ctx.windows = {main, splash};

  ctx.remote_ipc_scopes = {
      {"https", host_of(ctx.settings.site_base), {"vqo"}},
      {"http", std::string(kPageHost), {"main"}},
      {"http", "localhost", {"main", "vqo"}},
  };

  if (!ctx.settings.update_host.empty()) {
    ctx.update_endpoint =
        "https://" + ctx.settings.update_host + "/v1-upt/%7B%7Btarget%7D%7D/%7B%7Bcurrent_version%7D%7D";
    if (!boost::urls::parse_absolute_uri(ctx.update_endpoint)) return std::string("invalid update endpoint");
  }
  return ctx;
}

bool ipc_allowed(const AppContext& ctx, std::string_view label, std::string_view page_url) {
  auto u = boost::urls::parse_absolute_uri(page_url);
  if (!u) return false;
  // The embedded pages may always call the host.
  if (u->scheme() == kPageScheme && u->host() == kPageHost) return true;
  for (const auto& scope : ctx.remote_ipc_scopes) {
    if (scope.host.empty() || u->scheme() != scope.scheme || u->host() != scope.host) continue;
    for (const auto& w : scope.windows) {
      if (w == label) return true;
    }
  }
  return false;
}

bool shell_open_allowed(std::string_view url) {
  static const RE2 rule(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
  return RE2::PartialMatch(url, rule);
}

}  // namespace kovira::desktop
