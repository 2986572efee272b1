// Standard input into lines: the same lines for every way the input is split into reads, lines over
// the limit reported once and skipped to their line end, and the limit's switch.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "app/AppMessages.h"
#include "app/CommandLine.h"
#include "app/ConsoleReader.h"
#include "common/Exception.h"
#include "transport/TbrzSocketErrors.h"

namespace brz {
namespace {

// A line as the reader reports it: its text, or "<too long>".
using Lines = std::vector<std::string>;
const std::string kTooLong = "<too long>";

// Hands out the input in the given pieces, one read each (a piece longer than the read size is
// handed out over several reads).
TbrzConsoleReader::TRead Pieces(std::deque<std::string> aPieces) {
  return [pieces = std::move(aPieces)](char* aBuffer, size_t aSize) mutable -> ssize_t {
    while (!pieces.empty() && pieces.front().empty()) pieces.pop_front();
    if (pieces.empty()) return 0;
    std::string& piece = pieces.front();
    const size_t n = std::min(aSize, piece.size());
    std::copy_n(piece.data(), n, aBuffer);
    piece.erase(0, n);
    return static_cast<ssize_t>(n);
  };
}

// The input cut at every multiple of aStep (0: in one piece).
std::deque<std::string> Cut(const std::string& aInput, size_t aStep) {
  std::deque<std::string> pieces;
  const size_t step = aStep == 0 ? std::max<size_t>(aInput.size(), 1) : aStep;
  for (size_t i = 0; i < aInput.size(); i += step) pieces.push_back(aInput.substr(i, step));
  return pieces;
}

Lines ReadAll(TbrzConsoleReader& aReader) {
  Lines lines;
  std::string line;
  for (;;) {
    const TbrzLineResult got = aReader.ReadLine(line);
    if (got == TbrzLineResult::End) return lines;
    lines.push_back(got == TbrzLineResult::TooLong ? kTooLong : line);
  }
}

TEST(ConsoleReader, SameLinesForEveryChunking) {
  const std::string big(3 << 20, 'x');  // handed over without a copy
  struct Case {
    std::string Input;
    size_t MaxLine;
    Lines Expected;
  } cases[] = {
      {"", 8, {}},
      {"\n", 8, {""}},
      {"ab\n\ncd\r\nlast", 8, {"ab", "", "cd\r", "last"}},
      // At the limit is a line; one byte more is not, and the next line is read after it.
      {"12345678\n123456789\nnext\n", 8, {"12345678", kTooLong, "next"}},
      {"123456789abcdefghij\nnext", 8, {kTooLong, "next"}},
      {"a\n" + std::string(40, 'z') + "\n\nb\n", 8, {"a", kTooLong, "", "b"}},
      // A last line over the limit without a line end.
      {"a\n" + std::string(40, 'z'), 8, {"a", kTooLong}},
      {"x\n" + big + "\ny\n", size_t{8} << 20, {"x", big, "y"}},
      {big + "\n" + big, size_t{8} << 20, {big, big}},
      {"x\n" + big + "\ny\n", size_t{1} << 20, {"x", kTooLong, "y"}},
  };
  for (const Case& c : cases) {
    for (size_t step : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{9}, size_t{4096},
                        size_t{65536}, size_t{100000}}) {
      // Byte-sized reads of a 3 MiB line take too long to be worth it; 4096 shows the same paths.
      if (c.Input.size() > 100000 && step > 0 && step < 4096) continue;
      for (size_t readSize : {size_t{1}, size_t{5}, size_t{65536}}) {
        if (c.Input.size() > 100000 && readSize < 4096) continue;
        TbrzConsoleReader reader(Pieces(Cut(c.Input, step)), c.MaxLine, readSize);
        const Lines got = ReadAll(reader);
        ASSERT_EQ(got.size(), c.Expected.size()) << "step " << step << " read size " << readSize;
        for (size_t i = 0; i < got.size(); ++i)
          EXPECT_TRUE(got[i] == c.Expected[i]) << "line " << i << " step " << step << " read size " << readSize
                                               << ": " << got[i].substr(0, 40);
      }
    }
  }
}

TEST(ConsoleReader, ReadErrorEndsTheInput) {
  int calls = 0;
  TbrzConsoleReader reader(
      [&calls](char* aBuffer, size_t) -> ssize_t {
        if (++calls > 1) return -1;
        std::copy_n("a\nb", 3, aBuffer);
        return 3;
      },
      8, 64);
  EXPECT_EQ(ReadAll(reader), (Lines{"a", "b"}));
}

TEST(ConsoleReader, MaxLineSwitch) {
  struct Case {
    std::vector<std::string> Args;
    size_t Expected;
  } cases[] = {
      {{}, TbrzConsoleReader::kDefaultMaxLine},
      {{"-maxline", "100"}, 100},
      {{"-MAXLINE:1k"}, 1024},
      {{"-maxline", "512M"}, size_t{512} << 20},
      {{"/maxline", "2g"}, size_t{2} << 30},
  };
  for (const Case& c : cases) EXPECT_EQ(MaxLineSwitch(TbrzCommandLine(c.Args)), c.Expected);
  for (const char* bad : {"0", "abc", "12x", "1.5M", "K", "99999999999999999999"}) {
    try {
      MaxLineSwitch(TbrzCommandLine(std::vector<std::string>{"-maxline", bad}));
      ADD_FAILURE() << bad << " was taken";
    } catch (const EConvertError& e) {
      EXPECT_EQ(std::string(e.what()), FormatMsg(msg::kBadMaxLine, bad));
    }
  }
  EXPECT_THROW(MaxLineSwitch(TbrzCommandLine(std::vector<std::string>{"-maxline"})), EConvertError);
}

}  // namespace
}  // namespace brz
