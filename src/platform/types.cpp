/*
 * Holds the reason in thread-local storage, so a returned reference changes with that thread's
 * next SetLastError.
 */
#include "platform/types.h"

#include <utility>

namespace platform {

namespace {
thread_local std::string g_lastError;
}  // namespace

const std::string& LastError() {
  return g_lastError;
}

void SetLastError(std::string reason) {
  g_lastError = std::move(reason);
}

}  // namespace platform
