#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

// Renewal Information (RFC 9773): the identifier a CA knows a certificate by,
// the window it suggests for renewing it, and the moment chosen inside it.
namespace acme {

// base64url(authority key identifier) "." base64url(serial number's DER
// content octets) of the first certificate in pem. Errors: kInvalid when pem
// holds no certificate or it has no authority key identifier.
base::Result<std::string> renewalCertId(std::string_view pem);

struct RenewalWindow {
  std::chrono::sys_seconds start;
  std::chrono::sys_seconds end;
};

// The "suggestedWindow" of a renewalInfo reply. Errors: kExternal when it is
// missing, not RFC 3339, or ends before it starts.
base::Result<RenewalWindow> parseRenewalInfo(std::string_view body);

// When to ask about a certificate's window again after a renewalInfo reply
// with retryAfter (RFC 9773 4.3.2): as asked, but never sooner than a minute
// nor later than a day; six hours when the reply asked nothing.
std::chrono::seconds renewalInfoRecheck(std::optional<std::chrono::seconds> retryAfter);

// When to renew: a point drawn by jitter in [0, 1) across the part of the
// window not yet past; now when the window has closed already.
std::chrono::sys_seconds renewalPick(const RenewalWindow& w, std::chrono::sys_seconds now,
                                     double jitter);

}  // namespace acme
