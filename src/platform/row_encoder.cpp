#include "platform/row_encoder.h"

#include <string>

#include "platform/types.h"

namespace platform {

bool RowEncoder::WriteRows(const uint32_t* rows, size_t stride, int count) {
  if (failed_) {
    SetLastError(reason_);
    return false;
  }
  if (count < 0 || count > height_ - next_) {
    SetLastError("written past the last row");
    return false;
  }
  if (count == 0) return true;
  try {
    if (!EncodeRows(rows, stride, count)) return Fail();
  } catch (...) {
    failed_ = true;
    throw;
  }
  next_ += count;
  return true;
}

bool RowEncoder::Finish() {
  if (failed_) {
    SetLastError(reason_);
    return false;
  }
  if (next_ != height_) {
    SetLastError("the picture ended after " + std::to_string(next_) + " of " +
                 std::to_string(height_) + " rows");
    return Fail();
  }
  failed_ = true;  // finished: nothing more goes in, whatever the outcome
  reason_ = "the file is already finished";
  return FinishFile();
}

bool RowEncoder::Fail() {
  failed_ = true;
  reason_ = LastError();
  return false;
}

}  // namespace platform
