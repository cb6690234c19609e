#pragma once

#include <optional>
#include <string>

#include "acme/jws.h"
#include "base/error.h"

// The ACME account of each directory, kept under the state directory.
namespace agent::certs {

// The account key of the directory at url (P-256, PKCS#8 PEM, 0600 under
// stateDir/acme/accounts), made on first use. Errors: the key file cannot be
// read or written, or holds no P-256 key.
base::Result<acme::AccountKey> loadAccountKey(const std::string& stateDir, const std::string& url);

// The account registered with a directory: its URL, and the contact it was
// given. Kept beside the key (0600), so an account is registered once and a
// binding key that works once is used once.
struct AcmeAccount {
  std::string url;
  std::string contact;
};

// The account kept for the directory at url; nullopt when none was (or it
// cannot be read, which is logged).
std::optional<AcmeAccount> loadAccount(const std::string& stateDir, const std::string& url);
// A failure is logged: the account is then registered (found) again next
// time.
void saveAccount(const std::string& stateDir, const std::string& url, const AcmeAccount& account);
// Forgets the account kept for the directory (the CA no longer knows it).
void forgetAccount(const std::string& stateDir, const std::string& url);

}  // namespace agent::certs
