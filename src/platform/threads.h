// How much parallel work is worth starting.
#pragma once

#include <cstddef>

namespace platform {

// The cores this process may run on (an affinity mask, as set by taskset, narrows them), at
// least 1 and at most std::thread::hardware_concurrency().
// Never more than a limit set with LimitUsableCores.
size_t UsableCores();

// Caps what UsableCores answers from now on; 0 removes the cap. For a front end's --jobs, set
// before any parallel work starts (the shared pool sizes itself once).
void LimitUsableCores(size_t limit);

}  // namespace platform
