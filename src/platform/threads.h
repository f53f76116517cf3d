// How much parallel work is worth starting.
#pragma once

#include <cstddef>

namespace platform {

// The cores this process may run on (an affinity mask, as set by taskset, narrows them), at
// least 1 and at most std::thread::hardware_concurrency().
size_t UsableCores();

}  // namespace platform
