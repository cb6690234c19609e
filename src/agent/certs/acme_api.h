#pragma once

#include "agent/api/route.h"

// The API of ACME-managed certificates: POST /api/v1/certs/acme starts (or
// keeps) management of a certificate, DELETE /api/v1/certs/{domain}/acme ends
// it. The listing is part of Certs.
namespace agent::certs {

class AcmeManager;

api::RouteTable acmeRoutes(AcmeManager& manager);

}  // namespace agent::certs
