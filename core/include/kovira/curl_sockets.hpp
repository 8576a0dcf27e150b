#pragma once
// libcurl opens its sockets with socket() and no flag; an easy handle given
// use_close_on_exec_sockets opens them close-on-exec instead. Its TLS reads the
// trust roots' file through OpenSSL, which opens it without the flag; a handle given
// use_trust_roots_read_close_on_exec gets the file's content instead.
#include <curl/curl.h>

#include <string>

#include "kovira/descriptors.hpp"

namespace kovira {

inline curl_socket_t open_curl_socket(void*, curlsocktype, curl_sockaddr* address) {
  const int fd = open_socket_descriptor(address->family, address->socktype, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

inline void use_close_on_exec_sockets(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &open_curl_socket);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, nullptr);
}

// The trust roots of `handle`: the PEM file `ca_file` when one is named, else
// libcurl's own bundle, read through a close-on-exec descriptor and handed over in
// memory (CURLOPT_CAINFO_BLOB, which libcurl copies). A file that cannot be read is
// left to libcurl by its name, which fails the transfer with its own error as it did.
// libcurl's folder of trust roots (its CA path) is still consulted for an issuer that
// the file does not hold.
inline void use_trust_roots_read_close_on_exec(CURL* handle, const char* ca_file) {
  std::string path;
  if (ca_file != nullptr && *ca_file != '\0') {
    path = ca_file;
  } else {
    char* built_in = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_CAINFO, &built_in) != CURLE_OK || built_in == nullptr)
      return;
    path = built_in;
  }
  if (auto pem = read_file(path)) {
    curl_blob blob{pem->data(), pem->size(), CURL_BLOB_COPY};
    curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob);
  } else {
    curl_easy_setopt(handle, CURLOPT_CAINFO, path.c_str());
  }
}

}  // namespace kovira
