// The server's data folder: the database, the secret that signs session cookies, and the TLS
// material (a local CA that a developer can trust, and a server certificate it signs).
#pragma once

#include <filesystem>
#include <string>

#include "server/server.h"
#include "server/store.h"

namespace quenderly::server {

struct Prepared {
    Store store;
    std::string secret;
    std::string certificate_pem; // the server's chain
    std::string key_pem;
    std::filesystem::path ca_file; // empty when the certificate came from the command line
};

// Makes what is missing; a fresh server certificate is issued at every start, so a new host
// name setting never meets a stale certificate. Reports which file failed and why.
Result<Prepared> prepare_data_folder(Settings const& settings);

// Makes the folder if needed, always owner-only (0700), and opens its database (0600).
Result<Store> open_store(std::filesystem::path const& data_dir);

} // namespace quenderly::server
