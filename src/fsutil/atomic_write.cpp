#include "fsutil/atomic_write.h"

namespace fsutil {

base::Result<void> WriteFileAtomic(const std::string&, std::string_view, unsigned) {
  return base::fail(base::Error::internal("not implemented"));
}
base::Result<void> atomicWrite(const std::string&, std::string_view, unsigned) {
  return base::fail(base::Error::internal("not implemented"));
}

}  // namespace fsutil
