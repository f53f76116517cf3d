#include "platform/types.h"

#include <utility>

namespace platform {

namespace {
thread_local std::string lastError;
}  // namespace

const std::string& LastError() {
  return lastError;
}

void SetLastError(std::string reason) {
  lastError = std::move(reason);
}

}  // namespace platform
