#pragma once
// The certificates of the TLS tests, made afresh by tests/support/make-test-ca when the tests start (the
// CTest fixture test_ca), beside the authority that the loopback build trusts.
#include <filesystem>
#include <string>

#include "builtin/settings.h"

namespace testing_support {

struct ServerCertificate {
    std::filesystem::path certificate;  // PEM
    std::filesystem::path key;          // PEM
};

// "trusted" (for 127.0.0.1 by the trusted authority), "untrusted" (by another authority), "other-host"
// (by the trusted authority for another host name) or "expired".
inline ServerCertificate test_certificate(const std::string& name) {
    const std::filesystem::path folder = std::filesystem::path(builtin::ca_file()).parent_path();
    return {folder / (name + ".pem"), folder / (name + ".key")};
}

}  // namespace testing_support
