#pragma once

#include <string>

#include "acme/jws.h"
#include "base/error.h"

// The ACME account of each directory, kept under the state directory.
namespace agent::certs {

// The account key of the directory at url (P-256, PKCS#8 PEM, 0600 under
// stateDir/acme/accounts), made on first use. Errors: the key file cannot be
// read or written, or holds no P-256 key.
base::Result<acme::AccountKey> loadAccountKey(const std::string& stateDir, const std::string& url);

}  // namespace agent::certs
