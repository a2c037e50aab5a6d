// Certificates made at test time for the TLS tests: a CA of our own and
// server certificates it signs, with the names a test asks for. Nothing of
// this is ever installed: the client under test is handed the CA's PEM as
// its only root.
#pragma once

#include <string>
#include <vector>

namespace tolvaranix::testing {

struct TestKeyPair {
    std::string cert_pem;
    std::string key_pem;
};

// A self-signed CA (EC P-256, valid from an hour ago for a day).
TestKeyPair make_test_ca(const std::string& common_name);
// A server certificate signed by `ca` for these DNS names and IP addresses.
TestKeyPair make_test_server_cert(const TestKeyPair& ca, const std::vector<std::string>& dns_names,
                                  const std::vector<std::string>& ip_addresses);

}  // namespace tolvaranix::testing
