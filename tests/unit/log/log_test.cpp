#include "log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <regex>
#include <string>
#include <vector>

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

TEST(Logger, UnderTheJournalEachLineStartsWithThePriorityOfItsLevel) {
  for (Logger::Style style : {Logger::Style::timeAndPosition, Logger::Style::dateAndTime}) {
    Logger log(style);
    std::vector<std::string> lines;
    log.captureForTesting([&](std::string_view l) { lines.emplace_back(l); });
    log.printf("plain");
    log.setPriorityPrefixes(true);
    log.errorf("failed {}", 1);
    log.warnf("skipped");
    log.printf("connected");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(lines[0][0]))) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("<3>[0-9][^<]* failed 1\n"))) << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex("<4>[0-9][^<]* skipped\n"))) << lines[2];
    EXPECT_TRUE(std::regex_match(lines[3], std::regex("<6>[0-9][^<]* connected\n"))) << lines[3];
  }
}

TEST(JournalStream, MatchesOnlyTheDeviceAndInodeOfTheDescriptor) {
  char path[] = "/tmp/journal-stream-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  struct stat opened {};
  ASSERT_EQ(::fstat(fd, &opened), 0);
  const std::string dev = std::to_string(opened.st_dev);
  const std::string ino = std::to_string(opened.st_ino);
  struct Case {
    std::string value;
    bool matches;
  };
  for (const Case& c : std::vector<Case>{
           {dev + ":" + ino, true},
           {dev + ":" + std::to_string(opened.st_ino + 1), false},  // another file
           {std::to_string(opened.st_dev + 1) + ":" + ino, false},
           {dev + ":" + ino + "x", false},
           {dev + ino, false},
           {":" + ino, false},
           {"", false},
       }) {
    EXPECT_EQ(isJournalStream(fd, c.value), c.matches) << c.value;
  }
  ::close(fd);
  EXPECT_FALSE(isJournalStream(fd, dev + ":" + ino)) << "a closed descriptor";
}

}  // namespace
}  // namespace quillmar
