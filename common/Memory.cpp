/*
 * Copies and appends bytes, handling overlapping ranges and a vector appended to itself, and trims
 * a memory stream down to its tail.
 */
#include "common/Memory.h"

#include <cstring>
#include <stdexcept>

#include "common/CommonMessages.h"
#include "common/TbrzMemoryStream.h"

namespace brz {

void CopyBytes(const void* source, void* dest, int64_t count) {
  // memmove rather than memcpy, so overlapping source and dest are allowed.
  if (count > 0) std::memmove(dest, source, static_cast<size_t>(count));
}

void CopyBytes(const TBytes& source, size_t sourceIndex, TBytes& dest, size_t destIndex, int64_t count) {
  if (count <= 0) return;
  const size_t n = static_cast<size_t>(count);
  // Written as n > size - index so that sourceIndex + n cannot overflow.
  if (sourceIndex > source.size() || n > source.size() - sourceIndex)
    throw std::out_of_range(std::string(msg::kCopyBytesSourceRange));
  if (dest.size() < destIndex + n) dest.resize(destIndex + n);
  std::memmove(dest.data() + destIndex, source.data() + sourceIndex, n);
}

void AppendBytes(const TBytes& source, TBytes& dest) {
  if (source.empty()) return;
  // Inserting a vector's own range into it can reallocate and invalidate the source iterators, so
  // a copy is appended instead.
  if (&source == &dest) {
    const TBytes copy(source);
    dest.insert(dest.end(), copy.begin(), copy.end());
    return;
  }
  dest.insert(dest.end(), source.begin(), source.end());
}

void AppendBytes(const void* source, size_t count, TBytes& dest) {
  if (count == 0) return;
  const auto* p = static_cast<const uint8_t*>(source);
  dest.insert(dest.end(), p, p + count);
}

void AppendBytes(std::string_view source, TBytes& dest) { AppendBytes(source.data(), source.size(), dest); }

void KeepLastBytes(TbrzMemoryStream& stream, size_t n) {
  const size_t size = stream.Size();
  if (n < size) {
    // The ranges overlap when n exceeds half the size; for size 10 and n 6, bytes 4..9 move to
    // 0..5.
    std::memmove(stream.Memory(), stream.Memory() + (size - n), n);
    stream.SetSize(n);
  }
  stream.SetPosition(0);
}

}  // namespace brz
