#pragma once
// Splits standard input into lines, in large reads: every line already buffered is taken without
// another system call. Linear in the input: the search for a line end never looks at a byte twice,
// and a long line is handed out without being copied. A line longer than the limit is not kept: its
// bytes are dropped up to the next line end, and reading goes on after it. One reader per input,
// used by one thread.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>

namespace brz {

class TbrzCommandLine;

enum class TbrzLineResult { Line, TooLong, End };

class TbrzConsoleReader {
 public:
  // Reads up to aSize bytes into aBuffer: the count, 0 at the end of input, below 0 on an error
  // (which ends the input as its end does).
  using TRead = std::function<ssize_t(char* aBuffer, size_t aSize)>;

  // Comfortably above a 256 MiB payload in base64 (about 342 MiB) with its command around it.
  static constexpr size_t kDefaultMaxLine = size_t{512} << 20;
  static constexpr size_t kDefaultReadSize = size_t{1} << 16;

  explicit TbrzConsoleReader(TRead aRead, size_t aMaxLine = kDefaultMaxLine, size_t aReadSize = kDefaultReadSize);
  // Reads standard input.
  explicit TbrzConsoleReader(size_t aMaxLine = kDefaultMaxLine);

  // Line: aLine is the next line without its line end (a last line without a line end counts).
  // TooLong: the next line has more than MaxLine bytes; aLine is empty and the rest of that line
  // will be skipped. End: no more input.
  TbrzLineResult ReadLine(std::string& aLine);
  // Whether the next line is read already, so ReadLine hands it out without reading.
  bool LineReady();
  size_t MaxLine() const { return FMaxLine; }

 private:
  // Where the line at FStart ends, or npos; bytes searched once are not searched again.
  size_t FindLineEnd();
  // Hands out the bytes from FStart to aEnd; the input resumes at aNext.
  void TakeLine(std::string& aLine, size_t aEnd, size_t aNext);
  // Drops the rest of an overlong line as far as it is buffered; true once its line end was seen.
  bool SkipRest();
  void Fill();

  TRead FRead;
  const size_t FMaxLine;
  const size_t FReadSize;
  std::unique_ptr<char[]> FChunk;
  std::string FBuffer;
  size_t FStart = 0;    // first byte not yet handed out
  size_t FScanned = 0;  // no line end lies between FStart and here
  bool FSkipping = false;
  bool FEnded = false;
};

// The line limit of -maxline (bytes, or with a K, M or G suffix), else the default. Raises
// EConvertError for a value that is no positive size.
size_t MaxLineSwitch(const TbrzCommandLine& aCommandLine);

}  // namespace brz
