#pragma once
// A certificate authority and a server certificate made on the spot, for serving
// TLS on loopback in tests and demonstrations.
#include <string>

namespace kovira::stand_in {

struct TestPki {
  std::string ca_file;    // the authority's certificate (PEM): the trust root to give clients
  std::string cert_file;  // the server's certificate (PEM), for 127.0.0.1, ::1 and localhost
  std::string key_file;   // the server's private key (PEM)
};

// Writes ca.pem, server.pem and server-key.pem into `dir` (which must exist).
// Throws std::runtime_error when OpenSSL fails.
TestPki make_test_pki(const std::string& dir, const std::string& name = "Kovira stand-in");

}  // namespace kovira::stand_in
