#pragma once
// libcurl opens its sockets with socket() and no flag; an easy handle given
// use_close_on_exec_sockets opens them close-on-exec instead.
#include <curl/curl.h>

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

}  // namespace kovira
