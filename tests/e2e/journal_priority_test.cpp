// Log lines under systemd's journal (JOURNAL_STREAM names standard error's
// stream) carry sd-daemon priority prefixes, through the real binaries;
// anywhere else they stay as they are.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>

#include "support/paths.h"
#include "support/process.h"
#include "system_fixture.h"

namespace quillmar::testing {
namespace {

// "DEVICE:INODE" of a file, as systemd writes JOURNAL_STREAM.
std::string deviceAndInode(const std::string& path) {
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0) return "";
  return std::to_string(file.st_dev) + ":" + std::to_string(file.st_ino);
}

// Starts `argv` with standard error in a file made beforehand, and
// JOURNAL_STREAM naming that file (`journal` true) or another one.
std::unique_ptr<Process> startUnderJournal(const TempDir& dir, std::vector<std::string> argv,
                                           bool journal) {
  const std::string err = dir.write("stderr.log", "");
  const std::string other = dir.write("stdout.log", "");
  auto started = Process::start({.argv = std::move(argv),
                                 .env = {{"JOURNAL_STREAM", deviceAndInode(journal ? err : other)}},
                                 .unsetEnv = {"all_proxy", "ALL_PROXY", "HTTP_PROXY", "http_proxy"},
                                 .logDir = dir.path()});
  EXPECT_TRUE(started.ok()) << started.error().message();
  return started.ok() ? std::move(started).value() : nullptr;
}

TEST(JournalPriority, AFatalStartUpLineIsAnErrorInBothPrograms) {
  for (const char* program : {"quillmar", "quillmar-gateway"}) {
    SCOPED_TRACE(program);
    TempDir dir;
    auto process =
        startUnderJournal(dir, {binaryPath(program), "-c", dir.file("missing.json")}, true);
    ASSERT_NE(process, nullptr);
    auto status = process->waitForExit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 1);
    EXPECT_TRUE(std::regex_match(
        process->readStderr(),
        std::regex("<3>\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} reading config: [^\n]*\n")))
        << process->readStderr();
  }
}

class JournalPriorityTest : public SystemTest {
 protected:
  void startQuillmarUnderJournal(bool journal) {
    const std::string config = dir_.write(
        "config.json", quillmarConfig(*broker_, *store_, "bus2", R"("colour": "blue",)"));
    quillmar_ = startUnderJournal(logs_, {binaryPath("quillmar"), "-c", config}, journal);
    ASSERT_NE(quillmar_, nullptr);
    // No gateway: every request times out.
    ASSERT_TRUE(quillmar_->waitForOutput("timeout waiting for response: house/L1 Voltage"))
        << quillmar_->readStderr();
  }

  TempDir logs_;
};

TEST_F(JournalPriorityTest, EachLineCarriesThePriorityOfItsLevel) {
  startQuillmarUnderJournal(true);
  const std::string time = "\\d{2}:\\d{2}:\\d{2} [a-z_]+\\.cpp:\\d+: ";
  EXPECT_TRUE(quillmar_->waitForOutput("^<4>" + time + "config: unknown key \"colour\""));
  EXPECT_TRUE(quillmar_->waitForOutput("^<6>" + time + "connected to ssl://"));
  EXPECT_TRUE(quillmar_->waitForOutput("^<3>" + time + "timeout waiting for response: house/"));
  const std::string err = quillmar_->readStderr();
  EXPECT_TRUE(std::regex_match(err, std::regex("(<[346]>[^<\n][^\n]*\n)+"))) << err;
}

TEST_F(JournalPriorityTest, WithStandardErrorElsewhereTheLinesStayAsTheyAre) {
  startQuillmarUnderJournal(false);
  const std::string err = quillmar_->readStderr();
  EXPECT_TRUE(std::regex_match(err, std::regex("(\\d{2}:\\d{2}:\\d{2} [^\n]*\n)+"))) << err;
}

}  // namespace
}  // namespace quillmar::testing
