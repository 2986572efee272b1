// The report page as text: self-contained, and every text of the run escaped where it lands.

#include "fleet/BenchReport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/support/TestSupport.h"

namespace brz {
namespace {

size_t Occurrences(const std::string& aText, const std::string& aNeedle) {
  size_t count = 0;
  for (size_t at = aText.find(aNeedle); at != std::string::npos; at = aText.find(aNeedle, at + 1)) ++count;
  return count;
}

TEST(BenchReport, TextsAreEscapedAndNothingIsFetched) {
  TbrzBenchSummary summary;
  summary.Params = {"sub", 5, 0, 16, "ws://u:secret@h<b>:80/</script>", "t/</script><script>alert(1)</script>&amp;", 311};
  TbrzBenchTick tick;
  tick.Mode = "sub";
  tick.Elapsed = 1;
  tick.Rate = {5, 0, 40};
  tick.Latency = TbrzBenchLatency{100, 200, 300, 400, 500};
  TbrzBenchTick gap = tick;
  gap.Elapsed = 2;
  gap.Latency.reset();
  const std::string page = RenderBenchReport({tick, gap}, summary);

  // Exactly the two script elements of the page; the texts arrive as text.
  EXPECT_EQ(Occurrences(page, "</script>"), 2u);
  EXPECT_EQ(Occurrences(page, "<script"), 2u);
  EXPECT_NE(page.find("t/&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;&amp;amp;"), std::string::npos);
  EXPECT_NE(page.find("ws://h&lt;b&gt;:80/&lt;/script&gt;"), std::string::npos);
  EXPECT_EQ(page.find("secret"), std::string::npos);
  // No address the browser would fetch.
  EXPECT_EQ(page.find("src="), std::string::npos);
  EXPECT_EQ(page.find("href="), std::string::npos);
  EXPECT_EQ(page.find("@import"), std::string::npos);
  // Per-second series, a gap where a second had no latency sample.
  EXPECT_NE(page.find("\"elapsed\":[1,2],\"connect\":[5,5],\"publish\":[0,0],\"receive\":[40,40]"), std::string::npos);
  EXPECT_NE(page.find("\"p50\":[100,null]"), std::string::npos);
  EXPECT_NE(page.find("<tr><th>protocol version</th><td>3.1.1</td></tr>"), std::string::npos);

  test::TempDir dir;
  WriteBenchReport(dir.File("r.html"), {tick}, summary);
  std::ifstream in(dir.File("r.html"));
  std::stringstream written;
  written << in.rdbuf();
  EXPECT_EQ(written.str(), RenderBenchReport({tick}, summary));
  try {
    WriteBenchReport(dir.File("no/such/dir.html"), {}, summary);
    ADD_FAILURE() << "wrote into a missing directory";
  } catch (const EInOutError& error) {
    EXPECT_EQ(error.Message(), "cannot write the report " + dir.File("no/such/dir.html") + ": No such file or directory");
  }
}

}  // namespace
}  // namespace brz
