#pragma once

#include <string>
#include <string_view>

namespace agent::nginx {

// The actor of the undo of a change a crash cut short (start-up recovery).
inline constexpr std::string_view kRecoveryActor = "recovery";

// Who makes the changes committed on this thread while it lives, when a
// part of the agent rather than a request makes them: "acme" for the
// certificate orders and renewals, "recovery" for the undo of a change a
// crash cut short. The commit listeners read it (the audit trail gives such
// changes lines of their own). Scopes nest; the innermost one counts, even
// inside a request.
//
//   const nginx::ChangeActor actor("acme", domain);
class ChangeActor {
 public:
  // who: a name that outlives the scope (a literal); domain: what the
  // changes are about, if one domain.
  explicit ChangeActor(std::string_view who, std::string domain = {})
      : who_(who), domain_(std::move(domain)), outer_(current_) {
    current_ = this;
  }
  ~ChangeActor() { current_ = outer_; }
  ChangeActor(const ChangeActor&) = delete;
  ChangeActor& operator=(const ChangeActor&) = delete;

  // The innermost actor of this thread; nullptr when none is set.
  static const ChangeActor* current() { return current_; }

  std::string_view who() const { return who_; }
  const std::string& domain() const { return domain_; }

 private:
  static inline thread_local const ChangeActor* current_ = nullptr;
  const std::string_view who_;
  const std::string domain_;
  const ChangeActor* const outer_;
};

}  // namespace agent::nginx
