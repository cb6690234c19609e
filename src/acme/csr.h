#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// The certificate's own key and its signing request.
namespace acme {

enum class KeyType { kEc256, kRsa2048 };

// "ec256" or "rsa2048"; false for anything else.
bool parseKeyType(std::string_view text, KeyType* out);
std::string_view keyTypeName(KeyType type);

// A new private key, PKCS#8 PEM.
base::Result<std::string> generateKeyPem(KeyType type);

// The longest common name a certificate may carry.
inline constexpr size_t kMaxCommonName = 64;

// A PKCS#10 request in DER, signed with SHA-256 by the key in keyPem: the
// first name is the subject's common name when it has at most
// kMaxCommonName characters (else the subject is empty), every name a DNS
// entry of the subjectAltName extension. Errors: kInvalid for a key that
// cannot be read, an empty name list, or a name the extension refuses.
base::Result<std::string> makeCsr(std::string_view keyPem, const std::vector<std::string>& names);

}  // namespace acme
