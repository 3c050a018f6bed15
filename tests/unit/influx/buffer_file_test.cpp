// The write buffer's file: what a file's bytes hold, and the file store
// across restarts, damage and a directory it cannot write to.
#include "influx/buffer_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/file_io.h"
#include "influx/buffer_records.h"
#include "log/log.h"
#include "support/file_size_limit.h"
#include "support/process.h"

namespace quillmar {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TempDir;
using testing::waitUntil;

const std::string kHeader(kBufferFileHeader);

std::vector<std::string> linesOf(const ScannedBuffer& scanned) {
  return {scanned.lines.begin(), scanned.lines.end()};
}

TEST(BufferRecords, ScanFindsTheBufferedPointsAndTellsATornTailFromDamage) {
  const std::string a = pointRecord("a 1\n");
  const std::string b = pointRecord("b 2\n");
  const std::string c = pointRecord("c 3\n");
  std::string flipped = b;
  flipped[6] ^= 0x01;
  // Its length's high byte damaged: it claims to run past the end of the file.
  std::string overlong = b;
  overlong[4] ^= 0x10;
  std::string many;
  for (int i = 0; i < 100; ++i) many += pointRecord(fmt::format("m v={} {}\n", i, i));
  struct Case {
    const char* label;
    std::string bytes;
    std::vector<std::string> lines;  // when the scan succeeds: the points before any damage
    bool torn = false;
    std::string damage;  // where the scan stopped, if it did
    std::string error;   // when it fails
  };
  const uint64_t second = kHeader.size() + a.size();
  const Case cases[] = {
      {"empty", "", {}, false, "", ""},
      {"cut short in its header", kHeader.substr(0, 7), {}, false, "", ""},
      {"header only", kHeader, {}, false, "", ""},
      {"points in order", kHeader + a + b + c, {"a 1\n", "b 2\n", "c 3\n"}, false, "", ""},
      {"removals take the oldest",
       kHeader + a + b + removalRecord(1) + c + removalRecord(1),
       {"c 3\n"},
       false,
       "",
       ""},
      {"last record cut short", kHeader + a + b.substr(0, b.size() - 3), {"a 1\n"}, true, "", ""},
      {"last record's header cut short", kHeader + a + b.substr(0, 3), {"a 1\n"}, true, "", ""},
      {"last record with a bad CRC", kHeader + a + flipped, {"a 1\n"}, true, "", ""},
      {"zero bytes at the end", kHeader + a + std::string(40, '\0'), {"a 1\n"}, true, "", ""},
      {"a damaged length before others",
       kHeader + a + overlong + many,
       {"a 1\n"},
       false,
       fmt::format("damaged record at offset {}", second),
       ""},
      {"a damaged length before one removal",
       kHeader + a + overlong + removalRecord(1),
       {"a 1\n"},
       false,
       fmt::format("damaged record at offset {}", second),
       ""},
      {"another program's file",
       "#!/bin/sh\necho hello, this is not a buffer\n",
       {},
       false,
       "",
       "not a write buffer file at offset 0"},
      {"a damaged record before others",
       kHeader + a + flipped + c,
       {"a 1\n"},
       false,
       fmt::format("damaged record at offset {}", second),
       ""},
      {"a damaged first record",
       kHeader + flipped + c,
       {},
       false,
       fmt::format("damaged record at offset {}", kHeader.size()),
       ""},
      {"an unknown record",
       kHeader + a + "X" + a.substr(1) + c,
       {"a 1\n"},
       false,
       fmt::format("unknown record at offset {}", second),
       ""},
      {"removal of more than there is",
       kHeader + a + removalRecord(2) + c,
       {"a 1\n"},
       false,
       fmt::format("removal of more points than the file holds at offset {}", second),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Result<ScannedBuffer> scanned = scanBufferFile(c.bytes);
    if (!c.error.empty()) {
      ASSERT_FALSE(scanned.ok());
      EXPECT_EQ(scanned.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(scanned.ok()) << scanned.error().message();
    EXPECT_EQ(linesOf(*scanned), c.lines);
    EXPECT_EQ(scanned->tornTail, c.torn);
    EXPECT_EQ(scanned->damage ? scanned->damage->text() : "", c.damage);
  }
}

class BufferFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger.captureForTesting([this](std::string_view line) { logLines_.emplace_back(line); });
  }
  void TearDown() override { logger.captureForTesting({}); }

  Result<BufferFile::Opened> open(std::size_t maxPoints = 1000, BufferFileRetry retry = {}) {
    return BufferFile::Open(path_, 10ms, maxPoints, retry);
  }
  std::string bytes() const { return readWholeFile(path_).value(); }

  TempDir dir_;
  std::string path_ = dir_.file("buffer");
  std::vector<std::string> logLines_;
};

TEST_F(BufferFileTest, PointsSurviveARestartAndLeaveAsTheyAreRemoved) {
  {
    auto opened = open();
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_TRUE(opened->lines.empty());
    for (int i = 0; i < 5; ++i) opened->file->append(fmt::format("m v={} {}\n", i, i));
    opened->file->removeOldest(2);
    ASSERT_TRUE(opened->file->flush(10s));
  }
  {
    auto opened = open();
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_THAT(opened->lines, ElementsAre("m v=2 2\n", "m v=3 3\n", "m v=4 4\n"));
    opened->file->removeOldest(3);
    ASSERT_TRUE(opened->file->flush(10s));
    // Nothing left: back to the bare header.
    EXPECT_EQ(bytes(), kHeader);
  }
  EXPECT_TRUE(logLines_.empty()) << ::testing::PrintToString(logLines_);
}

TEST_F(BufferFileTest, AFileOfMostlyRemovedPointsIsWrittenAnew) {
  auto opened = open(100000);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  for (int i = 0; i < 3000; ++i) opened->file->append(fmt::format("m v={} {}\n", i, i));
  opened->file->removeOldest(2000);
  opened->file->append("m v=last 0\n");
  ASSERT_TRUE(opened->file->flush(10s));
  const std::size_t compactSize = kHeader.size() + 1001 * pointRecord("m v=2000 2000\n").size();
  EXPECT_LE(bytes().size(), compactSize);
  opened->file.reset();

  auto again = open(100000);
  ASSERT_TRUE(again.ok()) << again.error().message();
  ASSERT_EQ(again->lines.size(), 1001u);
  EXPECT_EQ(again->lines.front(), "m v=2000 2000\n");
  EXPECT_EQ(again->lines.back(), "m v=last 0\n");
}

// A file that can no longer be written (here: the file size limit) is given
// up until a rewrite, after its back-off, makes it anew from the lines it is
// given; what is queued after the rewrite goes to the new file.
TEST_F(BufferFileTest, AFileGivenUpIsTakenUpAgainByARewrite) {
  const std::string gaveUp = "; the buffered points stay in memory only";
  auto opened = open(1000, {.first = 20ms, .longest = 40ms});
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  BufferFile& file = *opened->file;
  std::vector<std::string> lines;
  for (int i = 0; i < 20; ++i) lines.push_back(fmt::format("m v={} {}\n", i, i));
  {
    testing::FileSizeLimit limit(200);
    for (const std::string& line : lines) file.append(line);
    ASSERT_TRUE(waitUntil([&] { return file.failed(); }));
    EXPECT_FALSE(file.flush(10s));
    ASSERT_TRUE(waitUntil([&] { return file.retryDue(); }));
    // Still over the limit: given up again.
    file.rewrite(lines);
    ASSERT_TRUE(waitUntil([&] { return file.failed(); }));
  }
  ASSERT_TRUE(waitUntil([&] { return file.retryDue(); }));
  file.append("m v=dropped 0\n");
  file.rewrite({"a 1\n", "b 2\n", "c 3\n"});
  file.append("d 4\n");
  file.removeOldest(1);

  ASSERT_TRUE(file.flush(10s));
  EXPECT_FALSE(file.failed());
  EXPECT_THAT(logLines_,
              ElementsAre(HasSubstr("write " + path_ + ": file too large" + gaveUp),
                          HasSubstr("write " + path_ + ".new: file too large" + gaveUp),
                          HasSubstr(path_ + " holds the buffered points again (3 points)")));
  opened->file.reset();
  EXPECT_NE(::access((path_ + ".new").c_str(), F_OK), 0);
  auto again = open();
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_THAT(again->lines, ElementsAre("b 2\n", "c 3\n", "d 4\n"));
}

// A card still nearly full takes the rewrite and fails again right after it:
// that is no recovery, and the next rewrite waits twice as long, not the
// first back-off again (a rewrite of the whole buffer and two log lines a
// minute, for as long as the card stays so).
TEST_F(BufferFileTest, AFileThatFailsRightAfterItsRewriteWaitsLongerForTheNext) {
  constexpr auto kFirst = 300ms;
  auto opened = open(1000, {.first = kFirst, .longest = 10s});
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  BufferFile& file = *opened->file;
  testing::FileSizeLimit limit(200);
  const std::string tooLong = "m v=" + std::string(250, 'x') + " 0\n";
  file.append(tooLong);
  ASSERT_TRUE(waitUntil([&] { return file.retryDue(); }));
  file.rewrite({"a 1\n"});
  ASSERT_TRUE(file.flush(10s));
  file.append(tooLong);
  ASSERT_TRUE(waitUntil([&] { return file.failed(); }));
  const auto failedAgain = std::chrono::steady_clock::now();

  ASSERT_TRUE(waitUntil([&] { return file.retryDue(); }));
  // Measured from after the failure was seen: a lower bound, whatever the load.
  EXPECT_GE(std::chrono::steady_clock::now() - failedAgain, 2 * kFirst - 50ms);
}

// A file that held for the longest back-off after it was written anew had
// recovered: its next failure waits the first back-off again, not the
// doubled one of the failures before (which would keep a card that filled
// once waiting an hour at every later failure).
TEST_F(BufferFileTest, AFileThatHeldAfterItsRewriteStartsItsBackOffOver) {
  constexpr auto kFirst = 100ms;
  constexpr auto kLongest = 1500ms;
  auto opened = open(1000, {.first = kFirst, .longest = kLongest});
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  BufferFile& file = *opened->file;
  testing::FileSizeLimit limit(200);
  const std::string tooLong = "m v=" + std::string(250, 'x') + " 0\n";
  // Three failures, each soon after a rewrite: a fourth would wait 8 x kFirst.
  for (int failure = 0; failure < 3; ++failure) {
    file.append(tooLong);
    ASSERT_TRUE(waitUntil([&] { return file.retryDue(); }));
    file.rewrite({"a 1\n"});
    ASSERT_TRUE(file.flush(10s));
  }
  // Longer than the longest back-off without a failure.
  std::this_thread::sleep_for(kLongest + 200ms);
  file.append(tooLong);
  ASSERT_TRUE(waitUntil([&] { return file.failed(); }));
  const auto failed = std::chrono::steady_clock::now();

  ASSERT_TRUE(waitUntil([&] { return file.retryDue(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - failed, 6 * kFirst);
}

// A second process with the same file (a -debug run beside the service)
// would cut the first one's records off. Written anew, the file is another
// one under the same name, and that one is held as well.
TEST_F(BufferFileTest, AFileOpenElsewhereIsRefusedUntilItIsClosed) {
  const auto inode = [&] {
    struct stat status {};
    EXPECT_EQ(::stat(path_.c_str(), &status), 0);
    return status.st_ino;
  };
  const std::string inUse = path_ + ": in use by another process";
  auto service = open(100000);
  ASSERT_TRUE(service.ok()) << service.error().message();
  service->file->append("m v=first 0\n");
  ASSERT_TRUE(service->file->flush(10s));
  const std::string before = bytes();

  auto second = open();

  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), inUse);
  EXPECT_EQ(bytes(), before);

  const ino_t firstFile = inode();
  for (int i = 0; i < 3000; ++i) service->file->append(fmt::format("m v={} {}\n", i, i));
  service->file->removeOldest(2001);
  ASSERT_TRUE(service->file->flush(10s));
  ASSERT_NE(inode(), firstFile) << "not written anew";

  auto afterRewrite = open();

  ASSERT_FALSE(afterRewrite.ok());
  EXPECT_EQ(afterRewrite.error().message(), inUse);

  service->file.reset();
  auto again = open(100000);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->lines.size(), 1000u);
}

TEST_F(BufferFileTest, ATornLastRecordIsCutOffWithOneLine) {
  const std::string whole = kHeader + pointRecord("a 1\n");
  const std::string torn = pointRecord("b 2\n").substr(0, 6);
  dir_.write("buffer", whole + torn);

  auto opened = open();

  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_THAT(opened->lines, ElementsAre("a 1\n"));
  EXPECT_THAT(logLines_, ElementsAre(HasSubstr(fmt::format(
                             "write buffer: {}: cut off a torn last record at offset {} (6 bytes)",
                             path_, whole.size()))));
  opened->file->append("c 3\n");
  ASSERT_TRUE(opened->file->flush(10s));
  opened->file.reset();
  auto again = open();
  ASSERT_TRUE(again.ok());
  EXPECT_THAT(again->lines, ElementsAre("a 1\n", "c 3\n"));
}

TEST_F(BufferFileTest, AFileOfAnotherProgramIsAnErrorAndIsLeftAsItIs) {
  const std::string foreign("PNG\r\n\x1a\n and then some");
  dir_.write("buffer", foreign);

  auto opened = open();

  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message(), path_ + ": not a write buffer file at offset 0");
  EXPECT_EQ(bytes(), foreign);
  EXPECT_TRUE(logLines_.empty()) << ::testing::PrintToString(logLines_);
}

// The names in the directory that start with `prefix`.
std::vector<std::string> namesStartingWith(const std::string& directory,
                                           const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) names.push_back(name);
  }
  return names;
}

// Damage before the last record (a power cut on another page, a flipped bit)
// must not stop the service for good: the points before it go on in a fresh
// file, and the damaged file stays beside it, untouched, for a look at the rest.
TEST_F(BufferFileTest, DamageKeepsThePointsBeforeItInAFreshFileAndTheDamagedOneAside) {
  const std::string a = pointRecord("a 1\n");
  std::string flipped = pointRecord("b 2\n");
  flipped[6] ^= 0x20;
  // A length that runs past the end, with whole records after it.
  std::string overlong = pointRecord("b 2\n");
  overlong[4] ^= 0x10;
  struct Case {
    const char* label;
    std::string content;
    std::vector<std::string> kept;
    uint64_t damageAt;
  };
  const Case cases[] = {
      {"a flipped bit in the first record",
       kHeader + flipped + pointRecord("c 3\n"),
       {},
       kHeader.size()},
      {"a flipped bit after a point",
       kHeader + a + flipped + pointRecord("c 3\n"),
       {"a 1\n"},
       kHeader.size() + a.size()},
      {"a damaged length",
       kHeader + a + overlong + pointRecord("c 3\n"),
       {"a 1\n"},
       kHeader.size() + a.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string path = dir.write("buffer", c.content);
    logLines_.clear();

    auto opened = BufferFile::Open(path, 10ms, 1000);

    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(opened->lines, c.kept);
    const std::vector<std::string> aside = namesStartingWith(dir.path(), "buffer.damaged-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_THAT(aside[0], ::testing::MatchesRegex("buffer\\.damaged-[0-9]{8}T[0-9]{6}Z"));
    EXPECT_EQ(readWholeFile(dir.file(aside[0])).value(), c.content);
    EXPECT_THAT(namesStartingWith(dir.path(), "buffer.new"), ElementsAre());
    EXPECT_THAT(logLines_,
                ElementsAre(HasSubstr(fmt::format(
                    "write buffer: {}: damaged record at offset {}: kept the {} points before it "
                    "in a fresh file; the damaged one ({} bytes, {} of them after the damage) is "
                    "now {}\n",
                    path, c.damageAt, c.kept.size(), c.content.size(),
                    c.content.size() - c.damageAt, dir.file(aside[0])))));

    // The fresh file is the buffer from here on, held by this process.
    opened->file->append("d 4\n");
    ASSERT_TRUE(opened->file->flush(10s));
    auto second = BufferFile::Open(path, 10ms, 1000);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(), path + ": in use by another process");
    opened->file.reset();
    auto again = BufferFile::Open(path, 10ms, 1000);
    ASSERT_TRUE(again.ok()) << again.error().message();
    std::vector<std::string> expected = c.kept;
    expected.push_back("d 4\n");
    EXPECT_EQ(again->lines, expected);
  }
}

// What a power cut would leave: the bytes of each file as they were at its
// last sync, under the name as it was at the directory's last sync.
class PowerCutView {
 public:
  explicit PowerCutView(std::string path) : path_(std::move(path)) {}

  FileSync sync() {
    return [this](int fd) {
      struct stat held {};
      if (::fstat(fd, &held) != 0) return -1;
      std::lock_guard lock(mu_);
      if (S_ISDIR(held.st_mode)) {
        struct stat named {};
        if (::stat(path_.c_str(), &named) == 0) nameOnDisk_ = named.st_ino;
        return ::fsync(fd);
      }
      std::string content(static_cast<std::size_t>(held.st_size), '\0');
      if (::pread(fd, content.data(), content.size(), 0) != held.st_size) return -1;
      onDisk_[held.st_ino] = std::move(content);
      return ::fdatasync(fd);
    };
  }

  // nullopt: the name, or the bytes of its file, never reached the disk.
  std::optional<std::string> afterPowerCut() {
    std::lock_guard lock(mu_);
    if (!nameOnDisk_) return std::nullopt;
    const auto found = onDisk_.find(*nameOnDisk_);
    if (found == onDisk_.end()) return std::nullopt;
    return found->second;
  }

 private:
  const std::string path_;
  std::mutex mu_;
  std::optional<ino_t> nameOnDisk_;
  std::map<ino_t, std::string> onDisk_;
};

// After each step that promises the points are on disk (a file made, a
// flush, the periodic sync, a file written anew, a fresh file after damage),
// a power cut leaves exactly what the file holds.
TEST_F(BufferFileTest, APowerCutAfterEachSyncLeavesWhatTheFileHolds) {
  PowerCutView disk(path_);
  const auto openSynced = [&](std::chrono::nanoseconds interval) {
    return BufferFile::Open(path_, interval, 100000, {}, disk.sync());
  };
  {
    auto opened = openSynced(10s);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(disk.afterPowerCut(), bytes()) << "made";
    opened->file->append("a 1\n");
    ASSERT_TRUE(opened->file->flush(10s));
    EXPECT_EQ(disk.afterPowerCut(), bytes()) << "flushed";
    for (int i = 0; i < 3000; ++i) opened->file->append(fmt::format("m v={} {}\n", i, i));
    opened->file->removeOldest(2001);
    ASSERT_TRUE(opened->file->flush(10s));
    EXPECT_EQ(disk.afterPowerCut(), bytes()) << "written anew";
  }
  {
    auto opened = openSynced(10ms);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    opened->file->append("b 2\n");
    EXPECT_TRUE(waitUntil([&] { return disk.afterPowerCut() == bytes(); })) << "synced in time";
  }
  std::string damaged = bytes();
  damaged[kHeader.size() + 6] ^= 0x20;
  dir_.write("buffer", damaged);
  auto opened = openSynced(10s);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(disk.afterPowerCut(), bytes()) << "fresh after damage";
}

TEST_F(BufferFileTest, MoreThanTheBoundKeepsTheNewestPoints) {
  dir_.write("buffer",
             kHeader + pointRecord("a 1\n") + pointRecord("b 2\n") + pointRecord("c 3\n"));

  auto opened = open(2);

  ASSERT_TRUE(opened.ok());
  EXPECT_THAT(opened->lines, ElementsAre("b 2\n", "c 3\n"));
  EXPECT_THAT(logLines_, ElementsAre(HasSubstr("holds 3 points, more than the 2 kept")));
}

// As root, permissions do not stop anyone: the attempt runs as nobody.
TEST_F(BufferFileTest, ADirectoryThatCannotBeWrittenIsAnError) {
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0555), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    auto opened = open();
    const bool expected =
        !opened.ok() && opened.error().message() == "open " + path_ + ": permission denied";
    ::_exit(expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::chmod(dir_.path().c_str(), 0700);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace quillmar
