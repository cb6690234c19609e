#pragma once

#include <functional>
#include <memory>

#include "agent/routes/pools/scheduler.h"

// The probes of the health checker: a TCP connect, or an HTTP GET whose
// status (and, when asked, body) the check expects.
namespace agent::pools {

class ProbeTransport {
 public:
  using Done = std::function<void(ProbeOutcome)>;
  virtual ~ProbeTransport() = default;
  // Starts one probe of target and returns at once; done is called exactly
  // once, on the transport's own thread, within the target's time-out (a
  // probe that has not ended by then fails "timed out after ...").
  virtual void probe(const ProbeTarget& target, Done done) = 0;
};

// Probes on one thread of Asio, all at once however many: a name is looked
// up by the system's resolver, an HTTP probe sends "GET path HTTP/1.1" with
// the target's Host header and "Connection: close", reads the head (and at
// most 64 KiB of body when the check expects text in it) and closes. The
// thread ends with the object; probes still running then end unreported.
std::unique_ptr<ProbeTransport> makeAsioTransport();

}  // namespace agent::pools
