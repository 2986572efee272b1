#include "app/ConsoleReader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "app/AppMessages.h"
#include "app/CommandLine.h"
#include "common/Exception.h"
#include "transport/TbrzSocketErrors.h"

namespace brz {

namespace {

// A line at least this long leaves in the buffer it was read into instead of being copied out.
constexpr size_t kHandOverLine = size_t{1} << 20;
// A line buffer that grew past this for one line is not kept for the short lines that follow.
constexpr size_t kKeptCapacity = size_t{4} << 20;

ssize_t ReadStandardInput(char* aBuffer, size_t aSize) {
  ssize_t n;
  do {
    n = ::read(0, aBuffer, aSize);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

size_t MaxLineSwitch(const TbrzCommandLine& aCommandLine) {
  std::string value;
  if (!aCommandLine.FindValueSwitch("maxline", value)) return TbrzConsoleReader::kDefaultMaxLine;
  size_t number = 0;
  size_t i = 0;
  // Below 2^50 bytes: no suffix can overflow it.
  constexpr size_t kLargest = size_t{1} << 50;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9' && number < kLargest; ++i)
    number = number * 10 + static_cast<size_t>(value[i] - '0');
  int shift = 0;
  if (i + 1 == value.size()) {
    switch (value[i] | 0x20) {
      case 'k': shift = 10; ++i; break;
      case 'm': shift = 20; ++i; break;
      case 'g': shift = 30; ++i; break;
      default: break;
    }
  }
  if (i == 0 || i != value.size() || number == 0 || number >= kLargest)
    throw EConvertError(FormatMsg(msg::kBadMaxLine, value.c_str()));
  return number << shift;
}

TbrzConsoleReader::TbrzConsoleReader(TRead aRead, size_t aMaxLine, size_t aReadSize)
    : FRead(std::move(aRead)), FMaxLine(aMaxLine), FReadSize(std::max<size_t>(aReadSize, 1)),
      FChunk(new char[FReadSize]) {}

TbrzConsoleReader::TbrzConsoleReader(size_t aMaxLine) : TbrzConsoleReader(ReadStandardInput, aMaxLine) {}

size_t TbrzConsoleReader::FindLineEnd() {
  const size_t from = std::max(FStart, FScanned);
  if (from < FBuffer.size()) {
    const void* found = std::memchr(FBuffer.data() + from, '\n', FBuffer.size() - from);
    if (found) {
      FScanned = static_cast<size_t>(static_cast<const char*>(found) - FBuffer.data());
      return FScanned;
    }
  }
  FScanned = FBuffer.size();
  return std::string::npos;
}

void TbrzConsoleReader::TakeLine(std::string& aLine, size_t aEnd, size_t aNext) {
  const size_t length = aEnd - FStart;
  if (length < kHandOverLine) {
    if (aLine.capacity() > kKeptCapacity) std::string().swap(aLine);
    aLine.assign(FBuffer, FStart, length);
    FStart = aNext;
    return;
  }
  // What follows the line is at most one read: that is all that gets copied.
  std::string rest(FBuffer, std::min(aNext, FBuffer.size()));
  FBuffer.resize(aEnd);
  FBuffer.erase(0, FStart);
  aLine.swap(FBuffer);
  FBuffer = std::move(rest);
  FStart = FScanned = 0;
}

bool TbrzConsoleReader::SkipRest() {
  const size_t end = FindLineEnd();
  if (end == std::string::npos) {
    std::string().swap(FBuffer);
    FStart = FScanned = 0;
    return false;
  }
  FStart = end + 1;
  FSkipping = false;
  return true;
}

bool TbrzConsoleReader::LineReady() { return !FSkipping && FindLineEnd() != std::string::npos; }

TbrzLineResult TbrzConsoleReader::ReadLine(std::string& aLine) {
  for (;;) {
    if (FSkipping && !SkipRest()) {
      if (FEnded) return TbrzLineResult::End;
      Fill();
      continue;
    }
    const size_t end = FindLineEnd();
    if (end != std::string::npos && end - FStart <= FMaxLine) {
      TakeLine(aLine, end, end + 1);
      return TbrzLineResult::Line;
    }
    if (end != std::string::npos || FBuffer.size() - FStart > FMaxLine) {
      // Over the limit: nothing of it is kept, and the next line is the one after its line end.
      aLine.clear();
      FSkipping = true;
      return TbrzLineResult::TooLong;
    }
    if (FEnded) {
      if (FStart >= FBuffer.size()) return TbrzLineResult::End;
      TakeLine(aLine, FBuffer.size(), FBuffer.size());
      return TbrzLineResult::Line;
    }
    Fill();
  }
}

void TbrzConsoleReader::Fill() {
  if (FStart > 0) {
    FBuffer.erase(0, FStart);
    FScanned = FScanned > FStart ? FScanned - FStart : 0;
    FStart = 0;
  }
  // Read into a buffer of its own: growing the line buffer by a whole read size would first clear
  // that many bytes, for every read, also when a read brings one short line.
  const ssize_t n = FRead(FChunk.get(), FReadSize);
  if (n <= 0) {
    FEnded = true;
    return;
  }
  const size_t need = FBuffer.size() + static_cast<size_t>(n);
  // A long line grows fourfold, not twofold: it is moved half as often, and the room not yet
  // written to is address space, not memory.
  if (need > FBuffer.capacity() && FBuffer.size() >= kHandOverLine)
    FBuffer.reserve(std::max(need, std::min(FBuffer.capacity() * 4, FMaxLine + FReadSize + 1)));
  FBuffer.append(FChunk.get(), static_cast<size_t>(n));
}

}  // namespace brz
