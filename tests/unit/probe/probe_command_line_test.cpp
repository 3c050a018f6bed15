#include "probe/probe_command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmar {
namespace {

using namespace std::chrono_literals;
using Action = ProbeCommandLine::Action;
using Command = ProbeCommandLine::Command;

ProbeCommandLine parse(std::vector<std::string> args) {
  args.insert(args.begin(), "quillmar-probe");
  return parseProbeCommandLine(args);
}

TEST(ProbeCommandLine, CommandsWithTheirArgumentsAndFlags) {
  ProbeCommandLine check = parse({"-c", "q.json", "check"});
  ASSERT_EQ(check.action, Action::run) << check.stderrText;
  EXPECT_EQ(check.command, Command::check);
  EXPECT_EQ(check.configPath, "q.json");

  ProbeCommandLine read = parse({"read", "bus1", "0x10", "60", "4", "-holding", "--wait=1.5s"});
  ASSERT_EQ(read.action, Action::run) << read.stderrText;
  EXPECT_EQ(read.command, Command::read);
  EXPECT_EQ(read.configPath, "./config/config.json");
  EXPECT_EQ(read.segment, "bus1");
  EXPECT_EQ(read.slave, 16);
  EXPECT_EQ(read.address, 60);
  EXPECT_EQ(read.count, 4);
  EXPECT_TRUE(read.holding);
  EXPECT_EQ(read.wait, 1500ms);
  // Without -wait, as long as quillmar waits.
  EXPECT_EQ(parse({"read", "bus1", "1", "65534", "2"}).wait, 2s);

  ProbeCommandLine scan = parse({"scan", "-wait", "800ms", "bus1"});
  ASSERT_EQ(scan.action, Action::run) << scan.stderrText;
  EXPECT_EQ(scan.command, Command::scan);
  EXPECT_EQ(scan.first, 1);
  EXPECT_EQ(scan.last, 247);
  EXPECT_EQ(scan.wait, 800ms);
  ProbeCommandLine range = parse({"scan", "bus1", "5-9"});
  EXPECT_EQ(range.first, 5);
  EXPECT_EQ(range.last, 9);
  EXPECT_EQ(range.wait, 300ms);
  EXPECT_EQ(parse({"scan", "bus1", "7"}).last, 7);
}

TEST(ProbeCommandLine, HelpAndCommandLineErrors) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-h"}, {"--help"}, {"help"}, {"-c", "x", "help"}}) {
    ProbeCommandLine help = parse(args);
    EXPECT_EQ(help.action, Action::help) << ::testing::PrintToString(args);
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_TRUE(help.stderrText.starts_with("Usage of quillmar-probe:\n"));
  }

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{}, "no command given"},
      {{"-debug", "check"}, "flag provided but not defined: -debug"},
      {{"-c"}, "flag needs an argument: -c"},
      {{"probe"}, "unknown command \"probe\": check, read or scan"},
      {{"check", "extra"}, "check takes no arguments"},
      {{"check", "-holding"}, "-holding belongs to read, not to check"},
      {{"check", "-wait", "1s"}, "-wait belongs to read and scan, not to check"},
      {{"read", "bus1", "1", "0"}, "read needs SEGMENT SLAVE ADDRESS COUNT"},
      {{"read", "bus1", "0", "0", "2"}, "invalid SLAVE \"0\": 1 to 247"},
      {{"read", "bus1", "248", "0", "2"}, "invalid SLAVE \"248\": 1 to 247"},
      {{"read", "bus1", "1", "65536", "2"}, "invalid ADDRESS \"65536\": 0 to 65535"},
      {{"read", "bus1", "1", "0", "126"}, "invalid COUNT \"126\": 1 to 125"},
      {{"read", "bus1", "1", "65535", "2"}, "ADDRESS + COUNT runs past register 65535"},
      {{"read", "bus1", "1", "0", "2", "-wait"}, "flag needs an argument: -wait"},
      {{"read", "bus1", "1", "0", "2", "-wait", "300"},
       "invalid wait \"300\" for -wait: 1ms to 60s, as 300ms or 1.5s"},
      {{"read", "bus1", "1", "0", "2", "-wait", "61s"},
       "invalid wait \"61s\" for -wait: 1ms to 60s, as 300ms or 1.5s"},
      {{"read", "bus1", "1", "0", "2", "-holding=1"}, "flag provided but not defined: -holding=1"},
      {{"scan"}, "scan needs SEGMENT [FIRST-LAST]"},
      {{"scan", "bus1", "9-5"}, "invalid range \"9-5\": FIRST-LAST within 1-247"},
      {{"scan", "bus1", "0-5"}, "invalid range \"0-5\": FIRST-LAST within 1-247"},
      {{"scan", "bus1", "1-248"}, "invalid range \"1-248\": FIRST-LAST within 1-247"},
      {{"scan", "bus1", "-holding"}, "-holding belongs to read, not to scan"},
      {{"scan", "bus1", "-x\x1b"}, "flag provided but not defined: -x\\x1b"},
  };
  for (const Case& c : cases) {
    ProbeCommandLine line = parse(c.args);
    std::string shown = ::testing::PrintToString(c.args);
    ASSERT_EQ(line.action, Action::fail) << shown;
    EXPECT_EQ(line.exitStatus, 2) << shown;
    EXPECT_TRUE(line.stderrText.starts_with(c.message + "\nUsage of quillmar-probe:\n"))
        << shown << "\n"
        << line.stderrText;
  }
}

}  // namespace
}  // namespace quillmar
