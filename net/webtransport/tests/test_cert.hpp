#pragma once
// A fresh self-signed ECDSA P-256 certificate for localhost, valid for ten days (browsers take
// pinned certificates only below fourteen).

#include <string>

namespace vostrel_net::webtransport::testing {

struct TestCertificate {
  std::string certificate_pem;
  std::string private_key_pem;
};

TestCertificate make_test_certificate();

}  // namespace vostrel_net::webtransport::testing
