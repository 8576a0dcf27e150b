#pragma once
// The desktop's update check: a release manifest over HTTPS, the version
// compared with the running one, the release downloaded to a temporary file and
// its detached signature verified with the configured public key. It only finds
// and checks a release; it never installs or runs one.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kovira/codec/codec.hpp"
#include "kovira/expected.hpp"

namespace kovira::updater {

// The manifest the endpoint answers with (204 No Content: no release).
struct Release {
  std::string version;
  std::string url;        // https
  std::string signature;  // base64 of the signature file's text
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
};
KOVIRA_CODEC(Release)

struct UpdateSettings {
  // https address with {{target}} and {{current_version}}, plain or percent-encoded.
  std::string endpoint;
  std::string public_key;  // base64 of the two-line public-key text
  std::string target;
  std::string current_version;
  std::optional<std::string> ca_file;  // trust roots instead of the system's
  std::filesystem::path download_dir;
};

// A newer release, downloaded and verified.
struct Found {
  std::string version;
  std::filesystem::path file;
};

// The platform name put into the endpoint ("linux-x86_64").
std::string current_target();

// The endpoint with its two placeholders filled.
std::string endpoint_url(std::string_view endpoint, std::string_view target, std::string_view version);

// Orders two semantic versions (-1, 0, 1); absent when either does not parse.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// Checks `data` against a detached signature made with the key of `public_key`.
Expected<void, std::string> verify_signature(std::string_view data, std::string_view signature_b64,
                                             std::string_view public_key_b64);

// The whole check: nothing when there is no newer release.
Expected<std::optional<Found>, std::string> check_for_update(const UpdateSettings& settings);

}  // namespace kovira::updater
