// The row encoders' buffered output file.
#include <new>
#include <string>
#include <utility>

#include "platform/codecs/codec.h"
#include "platform/types.h"

namespace platform::codecs {

namespace {
// Collects the encoders' small writes in one buffer and hands them to the file in large blocks.
// The first failure is remembered: later Puts are refused and Commit reports it instead of
// committing.
constexpr size_t kWriteBytes = 256u << 10;
}  // namespace

BufferedOutput::BufferedOutput(std::unique_ptr<AtomicFileWriter> file) : file_(std::move(file)) {
  buffer_.reserve(kWriteBytes);
}

bool BufferedOutput::Put(const void* data, size_t size) {
  if (failed_) return false;
  const auto* p = static_cast<const uint8_t*>(data);
  try {
    if (buffer_.size() + size > kWriteBytes) Flush();
    // The buffer is empty here, so writing past it keeps the byte order: with 1 byte held, a 256
    // KiB block exceeds the limit and flushes first.
    if (size >= kWriteBytes) {
      file_->Write(p, size);
    } else {
      buffer_.insert(buffer_.end(), p, p + size);
    }
  } catch (const FileError& e) {
    failed_ = true;
    reason_ = std::string("cannot write file: ") + e.what();
  } catch (const std::bad_alloc&) {
    failed_ = true;
    reason_ = "out of memory";
  }
  return !failed_;
}

bool BufferedOutput::Commit() {
  if (!failed_) {
    try {
      Flush();
      file_->Commit();
    } catch (const FileError& e) {
      failed_ = true;
      reason_ = std::string("cannot write file: ") + e.what();
    }
  }
  // Put only stores its reason; it becomes the last error here or in FailEncoding.
  if (failed_) SetLastError(reason_);
  return !failed_;
}

void BufferedOutput::Flush() {
  if (buffer_.empty()) return;
  file_->Write(buffer_.data(), buffer_.size());
  // Skipped when Write throws; failed_ then prevents another flush of the same bytes.
  buffer_.clear();
}

bool FailEncoding(const BufferedOutput& out, const char* format) {
  SetLastError(out.Failed() ? out.Reason() : std::string("cannot encode ") + format);
  return false;
}

}  // namespace platform::codecs
