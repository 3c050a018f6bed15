#include "core/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>

namespace quillmar {
namespace {

TEST(Logger, DiagnosticLinesCarryTheTimeAndThePositionOfTheLoggingStatement) {
  Logger log(Logger::Style::timeAndPosition);
  std::string line;
  log.captureForTesting([&](std::string_view l) { line = l; });
  const unsigned expectedLine = __LINE__ + 1;
  log.printf("connected to {}", "ssl://broker:8883");
  std::regex form("^\\d{2}:\\d{2}:\\d{2} log_test\\.cpp:" + std::to_string(expectedLine) +
                  ": connected to ssl://broker:8883\n$");
  EXPECT_TRUE(std::regex_match(line, form)) << line;
}

TEST(Logger, DefaultLoggerLinesCarryTheDateAndTimeOnly) {
  Logger log(Logger::Style::dateAndTime);
  std::string line =
      log.formatLine(SourceLocation::current(), "reading config: open x: no such file");
  EXPECT_TRUE(std::regex_match(
      line,
      std::regex(
          "^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} reading config: open x: no such file\n$")))
      << line;
}

TEST(Logger, EveryMessageIsExactlyOneLine) {
  Logger log(Logger::Style::dateAndTime);
  auto body = [&](std::string_view message) {
    std::string line = log.formatLine(SourceLocation::current(), message);
    return line.substr(20);  // after "YYYY/MM/DD HH:MM:SS "
  };
  EXPECT_EQ(body("disconnected"), "disconnected\n");
  EXPECT_EQ(body("already ends\n"), "already ends\n");
  // Text from outside can never start a line of its own.
  EXPECT_EQ(body("json: bad\n12:00:00 main.cpp:1: forged"),
            "json: bad\\n12:00:00 main.cpp:1: forged\n");
  EXPECT_EQ(body(std::string("a\rb\x1b[2Jc\0d", 10)), "a\\rb\\x1b[2Jc\\x00d\n");
  EXPECT_EQ(body("Zähler 230 V"), "Zähler 230 V\n") << "UTF-8 text is kept";
}

TEST(Logger, WritesEachLineWholeToItsDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Logger log(Logger::Style::timeAndPosition, fds[1]);
  log.printf("first");
  log.printf("second {}", 2);
  ::close(fds[1]);
  std::string written;
  char buffer[256];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) written.append(buffer, n);
  ::close(fds[0]);
  EXPECT_TRUE(std::regex_match(written, std::regex("^[^\n]+: first\n[^\n]+: second 2\n$")))
      << written;
}

}  // namespace
}  // namespace quillmar
