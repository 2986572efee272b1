// The built program driven through pipes.

#include <gtest/gtest.h>

#include "app/AppMessages.h"
#include "transport/TbrzSocketErrors.h"
#include "tests/support/TestSupport.h"

namespace brz {
namespace {

using test::BrzmqttPath;
using test::Process;

// Splits on '\n' only, so a "\r" before it stays in the line, and a blank line inside the text
// gives an empty entry. The loop stops once start reaches the end, so a final newline adds no
// empty last entry: "a\n\nb\n" gives {"a", "", "b"}.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Copies every entry of msg::kBanner into a vector so it compares directly with the lines that
// Lines returns.
std::vector<std::string> Banner() { return {std::begin(msg::kBanner), std::end(msg::kBanner)}; }

// Runs the program with the given input, closes stdin, and returns its output lines and status.
std::pair<std::vector<std::string>, int> RunWith(const std::string& input, std::vector<std::string> args = {}) {
  // The program path comes first, as argv[0], and the caller's switches follow it in order.
  std::vector<std::string> argv{BrzmqttPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  Process p(argv);
  p.Write(input);
  // Closing stdin gives the program its end of input. Without it, the program would keep reading
  // and ReadAll would run until its timeout.
  p.CloseStdin();
  // Stdout is read to the end before Wait, so a child that writes more than a pipe holds is never
  // left blocked while it is waited on.
  std::string out = p.ReadAll(std::chrono::seconds(20));
  return {Lines(out), p.Wait(std::chrono::seconds(20))};
}

TEST(Console, BannerThenEndOfInputEndsWithStatusZero) {
  // Empty input means the program reaches end of input right after printing its banner.
  auto [lines, status] = RunWith("");
  EXPECT_EQ(status, 0);
  // The whole output must be exactly the banner, so nothing else may be printed before the program
  // ends.
  EXPECT_EQ(lines, Banner());
  EXPECT_EQ(lines[0], "written by Corvane.");
  EXPECT_EQ(lines[1], "version " BRZ_PROJECT_VERSION);
  // rfind(prefix, 0) == 0 is a starts-with test, so only the start of these lines is pinned.
  EXPECT_EQ(lines[3].rfind("   Email : ", 0), 0u);
  EXPECT_EQ(lines[4].rfind("   Web : ", 0), 0u);
}

TEST(Console, HelpInAnyCasePrintsTheUsageText) {
  std::vector<std::string> usage;
  usage.insert(usage.end(), std::begin(msg::kHelpBase), std::end(msg::kHelpBase));
  usage.insert(usage.end(), std::begin(msg::kHelpWSClient), std::end(msg::kHelpWSClient));
  usage.insert(usage.end(), std::begin(msg::kHelpMQTT), std::end(msg::kHelpMQTT));
  // The three help arrays must come to 34 lines in all. The entries checked below pin the first,
  // last and two inner lines of the joined text.
  ASSERT_EQ(usage.size(), 34u);
  EXPECT_EQ(usage[0], "***TCP Server***");
  EXPECT_EQ(usage[7], "***brzWebSocketClient usage***");
  EXPECT_EQ(usage[18], "[enable watchdog every 10 seconds} {\"message\":\"watchdog\", \"params\":{\"watchdog\":"
                       "{\"enabled\": true, \"interval\": 10}}}");
  EXPECT_EQ(usage[33], "[enable heartbeat every 30 seconds] {\"message\":\"heartbeat\", \"protocol\":\"mqtt\", "
                       "\"params\":{\"enabled\": true, \"interval\": 30}}");
  // Each spelling runs in a fresh process, and each must print the banner and then exactly the
  // joined usage text.
  for (const char* keyword : {"help", "Help", "HELP"}) {
    auto [lines, status] = RunWith(std::string(keyword) + "\n");
    EXPECT_EQ(status, 0);
    std::vector<std::string> expected = Banner();
    expected.insert(expected.end(), usage.begin(), usage.end());
    EXPECT_EQ(lines, expected) << keyword;
  }
}

TEST(Console, ExitEndsAtOnceAndOnlyOnTheWholeLine) {
  // Nothing from the "help" that follows is printed, so reading stops at the exit line. A trailing
  // "\r" on "Exit" is still a whole-line match.
  for (const char* input : {"exit\nhelp\n", "Exit\r\nhelp\n", "EXIT\nhelp\n"}) {
    auto [lines, status] = RunWith(input);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(lines, Banner()) << input;
  }
  // Leading blanks, suffixes, blank and malformed lines are commands that print nothing.
  auto [lines, status] = RunWith(" EXIT\nEXIT;\n\n{\nnot json\n{\"message\":\"nothing\"}\n[1,2]\n");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(lines, Banner());
}

// Stdin is never closed here, so the exit command alone must end the program within the wait.
TEST(Console, ExitWhileInputStaysOpen) {
  Process p({BrzmqttPath()});
  p.WriteLine("exit");
  EXPECT_EQ(p.Wait(std::chrono::seconds(10)), 0);
}

TEST(Console, BadServerPortPrintsTheConversionErrorAndEnds) {
  // The port value is only parsed together with -server, as PortSwitchWithoutServerIsIgnored
  // shows.
  Process p({BrzmqttPath(), "-server", "-server.port", "abc"});
  std::string out = p.ReadAll(std::chrono::seconds(10));
  EXPECT_EQ(p.Wait(std::chrono::seconds(10)), 1);  // a failure
  std::vector<std::string> expected = Banner();
  expected.push_back("EConvertError: 'abc' is not a valid integer value");
  EXPECT_EQ(Lines(out), expected);
}

// A line over -maxline is not run: one diagnostic (an error event line under -errors), and the
// next line is read; a limit that is no size ends the program as a bad port does.
TEST(Console, LineOverTheLimitIsSkippedAndReadingGoesOn) {
  // The first line is 100 bytes and goes over the limit of 64. The 64 blanks sit exactly at the
  // limit, so that line runs and prints nothing, and then help prints its usage.
  Process p({BrzmqttPath(), "-maxline", "64", "-errors"});
  p.Write(std::string(100, 'x') + "\n" + std::string(64, ' ') + "\nhelp\n");
  p.CloseStdin();
  const std::vector<std::string> lines = Lines(p.ReadAll(std::chrono::seconds(20)));
  EXPECT_EQ(p.Wait(std::chrono::seconds(20)), 0);
  const std::string diagnostic = FormatMsg(msg::kLineTooLong, size_t{64});
  std::vector<std::string> expected = Banner();
  expected.push_back("{\"event\": \"error\", \"description\": \"" + diagnostic + "\"}");
  // Asserted first so that indexing lines[expected.size()] below stays in range.
  ASSERT_GE(lines.size(), expected.size() + 1);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(expected.size())), expected);
  EXPECT_EQ(lines[expected.size()], msg::kHelpBase[0]);  // the line after it ran
  // Under -errors, the same diagnostic also goes to stderr after msg::kDiagnosticPrefix, as well
  // as to stdout as an error event.
  EXPECT_EQ(p.ReadStderr(), msg::kDiagnosticPrefix + diagnostic + "\n");

  // A -maxline value that is not a number ends the run with status 1 and an EConvertError line, as
  // a bad port does.
  Process bad({BrzmqttPath(), "-maxline", "lots"});
  const std::string out = bad.ReadAll(std::chrono::seconds(10));
  EXPECT_EQ(bad.Wait(std::chrono::seconds(10)), 1);
  expected = Banner();
  expected.push_back("EConvertError: " + FormatMsg(msg::kBadMaxLine, "lots"));
  EXPECT_EQ(Lines(out), expected);
}

TEST(Console, PortSwitchWithoutServerIsIgnored) {
  // Without -server, the bad port value is never converted, so the run ends normally.
  auto [lines, status] = RunWith("", {"-server.port", "abc"});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(lines, Banner());
}

}  // namespace
}  // namespace brz
