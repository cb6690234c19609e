#pragma once

#include <string>

#include "base/error.h"

namespace fsutil {

// Creates path and every missing parent. Each directory created here gets
// exactly mode (the umask does not apply); existing directories are left as
// they are. An existing non-directory fails like mkdir(2) would.
base::Result<void> MkdirAll(const std::string& path, unsigned mode);

}  // namespace fsutil
