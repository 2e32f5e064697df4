// Certificates made once per test run: a CA the client is told to trust (through SSL_CERT_FILE),
// a server certificate it issued, and a look-alike from a CA nobody trusts.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include "pki/pki.h"
#include "test_support.h"

namespace quenderly::net::testing {

struct TestPki {
    pki::KeyAndCertificate ca;        // trusted
    pki::KeyAndCertificate server;    // dashboard_host, "localhost" and 127.0.0.1, from the trusted CA
    pki::KeyAndCertificate stranger;  // the same names, from an untrusted CA
    std::filesystem::path folder;

    TestPki()
    {
        pki::Scope const scope { { "quenderly.space", "localhost" }, { "127.0.0.0/8" } };
        auto made_ca = pki::make_ca("Quenderly Test CA", scope);
        auto other_ca = pki::make_ca("Quenderly Stranger CA", scope);
        if (!made_ca || !other_ca)
            throw std::runtime_error("test CA: " + (made_ca ? other_ca.error().detail : made_ca.error().detail));
        ca = *made_ca;
        auto issued = pki::issue_server_certificate(ca, { dashboard_host, "localhost" }, { "127.0.0.1" });
        auto strange = pki::issue_server_certificate(*other_ca, { dashboard_host, "localhost" }, { "127.0.0.1" });
        if (!issued || !strange)
            throw std::runtime_error("test certificate: " + (issued ? strange.error().detail : issued.error().detail));
        server = *issued;
        stranger = *strange;
        folder = std::filesystem::temp_directory_path() / ("quenderly-net-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        auto ca_file = folder / "ca.pem";
        std::ofstream(ca_file) << ca.certificate_pem;
        // Read by every client's TLS context from now on.
        ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
    }

    ~TestPki()
    {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

inline TestPki const& test_pki()
{
    static TestPki pki;
    return pki;
}

} // namespace quenderly::net::testing
