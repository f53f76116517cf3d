/*
 * Guards the order of calls on a row encoder: rows go in from the top, staged jobs are emitted,
 * and Finish is accepted once, after the last row. The row calls share one template that checks
 * state, depth and range before the format's virtual methods run.
 */
#include "platform/row_encoder.h"

#include <string>

#include "platform/types.h"

namespace platform {

bool RowEncoder::WriteRows(const uint32_t* rows, size_t stride, int count) {
  return StageRows(rows, stride, count, /*staged=*/false) >= 0;
}

bool RowEncoder::WriteRows(const uint64_t* rows, size_t stride, int count) {
  return StageRows(rows, stride, count, /*staged=*/false) >= 0;
}

int RowEncoder::StageRows(const uint32_t* rows, size_t stride, int count) {
  return StageRows(rows, stride, count, /*staged=*/true);
}

int RowEncoder::StageRows(const uint64_t* rows, size_t stride, int count) {
  return StageRows(rows, stride, count, /*staged=*/true);
}

template <typename Pixel>
int RowEncoder::StageRows(const Pixel* rows, size_t stride, int count, bool staged) {
  if (failed_) {
    SetLastError(reason_);
    return -1;
  }
  if ((sizeof(Pixel) == 8 ? 16 : 8) != sampleBits_) {
    SetLastError("rows of " + std::to_string(sizeof(Pixel) == 8 ? 16 : 8) + "-bit samples for " +
                 std::to_string(sampleBits_) + "-bit output");
    return -1;  // the caller's mistake: the encoder itself is still sound
  }
  if (count < 0 || count > height_ - next_) {
    SetLastError("written past the last row");
    return -1;
  }
  if (count == 0) return 0;
  int jobs = 0;
  try {
    // Direct writing is mapped onto the job count: 0 for success, -1 for failure.
    jobs =
        staged ? StageEncodeRows(rows, stride, count) : (EncodeRows(rows, stride, count) ? 0 : -1);
  } catch (...) {
    // Some of the band may already be encoded, so the encoder takes no more rows after an
    // exception.
    failed_ = true;
    throw;
  }
  if (jobs < 0) {
    Fail();
    return -1;
  }
  next_ += count;
  return jobs;
}

bool RowEncoder::EmitJobs() {
  if (failed_) {
    SetLastError(reason_);
    return false;
  }
  try {
    if (!EmitEncoded()) return Fail();
  } catch (...) {
    failed_ = true;
    throw;
  }
  return true;
}

bool RowEncoder::Finish() {
  if (failed_) {
    SetLastError(reason_);
    return false;
  }
  // Missing rows fail before FinishFile, so the target is not replaced.
  if (next_ != height_) {
    SetLastError("the picture ended after " + std::to_string(next_) + " of " +
                 std::to_string(height_) + " rows");
    return Fail();
  }
  // Set before FinishFile so that it holds even if that throws.
  failed_ = true;  // finished: nothing more goes in, whatever the outcome
  reason_ = "the file is already finished";
  return FinishFile();
}

// Call with LastError() already set; returns false so that callers can return it directly.
bool RowEncoder::Fail() {
  failed_ = true;
  reason_ = LastError();
  return false;
}

}  // namespace platform
