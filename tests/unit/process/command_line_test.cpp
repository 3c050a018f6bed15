#include "process/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmar {
namespace {

using Action = CommandLine::Action;

constexpr char kHelp[] =
    "Usage of ./quillmar:\n"
    "  -c string\n"
    "    \tPath to config file (default \"./config/config.json\")\n"
    "  -debug\n"
    "    \tPoll only the first register of slave 0x01 every 5 s\n";

CommandLine parse(std::vector<std::string> args) {
  args.insert(args.begin(), "./quillmar");
  return parseCommandLine(args);
}

TEST(CommandLine, HelpTextIsExactAndNamesTheProgram) {
  EXPECT_EQ(helpText("./quillmar"), kHelp);
  EXPECT_EQ(helpText("/usr/bin/q m").substr(0, 22), "Usage of /usr/bin/q m:");
}

TEST(CommandLine, RunsWithPathAndDebugMode) {
  struct Case {
    std::vector<std::string> args;
    std::string path;
    bool debug;
    std::size_t nextArg;  // where a command after the options would begin
  };
  const Case cases[] = {
      {{}, "./config/config.json", false, 1},
      {{"-c", "a.json"}, "a.json", false, 3},
      {{"--c", "a.json"}, "a.json", false, 3},
      {{"-c=a.json"}, "a.json", false, 2},
      {{"-c=a=b"}, "a=b", false, 2},
      {{"-c="}, "", false, 2},
      {{"-c", "-debug"}, "-debug", false, 3},  // the next argument is the path, whatever it is
      {{"-c", "--"}, "--", false, 3},
      {{"-debug"}, "./config/config.json", true, 2},
      {{"--debug"}, "./config/config.json", true, 2},
      {{"-debug", "false"}, "./config/config.json", true, 2},  // "false" is positional: stops
      {{"-debug=false"}, "./config/config.json", false, 2},
      {{"-debug", "-debug=0"}, "./config/config.json", false, 3},  // the last one wins
      {{"-c", "a", "-c", "b"}, "b", false, 5},
      {{"run", "-debug"}, "./config/config.json", false, 1},
      {{"-", "-debug"}, "./config/config.json", false, 1},
      {{"--", "-debug"}, "./config/config.json", false, 2},
      {{"-debug", "--", "-c", "x"}, "./config/config.json", true, 3},
      {{"-c", "x", "pos", "-nonsense"}, "x", false, 3},
  };
  for (const Case& c : cases) {
    CommandLine line = parse(c.args);
    std::string shown = ::testing::PrintToString(c.args);
    ASSERT_EQ(line.action, Action::run) << shown << ": " << line.message;
    EXPECT_EQ(line.configPath, c.path) << shown;
    EXPECT_EQ(line.debugMode, c.debug) << shown;
    EXPECT_EQ(line.nextArg, c.nextArg) << shown;
    EXPECT_EQ(line.stderrText, "") << shown;
  }
}

TEST(CommandLine, EveryAcceptedBooleanText) {
  for (std::string yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_TRUE(parse({"-debug=" + yes}).debugMode) << yes;
  }
  for (std::string no : {"0", "f", "F", "FALSE", "false", "False"}) {
    CommandLine line = parse({"-debug", "-debug=" + no});
    EXPECT_EQ(line.action, Action::run) << no;
    EXPECT_FALSE(line.debugMode) << no;
  }
}

TEST(CommandLine, HelpRequests) {
  for (std::string arg : {"-h", "-help", "--h", "--help", "-help=1", "-h=anything"}) {
    CommandLine line = parse({"-debug", arg, "-nonsense"});
    EXPECT_EQ(line.action, Action::help) << arg;
    EXPECT_EQ(line.exitStatus, 0) << arg;
    EXPECT_EQ(line.stderrText, kHelp) << arg;
  }
}

TEST(CommandLine, FailuresPrintMessageThenHelpAndExit2) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-DEBUG"}, "flag provided but not defined: -DEBUG"},
      {{"--C=x"}, "flag provided but not defined: -C"},
      {{"-x=1"}, "flag provided but not defined: -x"},
      {{"---debug"}, "bad flag syntax: ---debug"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-c"}, "flag needs an argument: -c"},
      {{"-debug", "--c"}, "flag needs an argument: -c"},
      {{"-debug=yes"}, "invalid boolean value \"yes\" for -debug: parse error"},
      {{"--debug="}, "invalid boolean value \"\" for -debug: parse error"},
      {{"-debug=a\"b\\\n\x01\xff\xc3\xa9\xe2\x80\xa8"},
       "invalid boolean value \"a\\\"b\\\\\\n\\x01\\xff\xc3\xa9\\u2028\" for -debug: parse error"},
      {{"-c", "x", "-bogus", "-h"}, "flag provided but not defined: -bogus"},
  };
  for (const Case& c : cases) {
    CommandLine line = parse(c.args);
    std::string shown = ::testing::PrintToString(c.args);
    ASSERT_EQ(line.action, Action::fail) << shown;
    EXPECT_EQ(line.message, c.message) << shown;
    EXPECT_EQ(line.stderrText, c.message + "\n" + kHelp) << shown;
    EXPECT_EQ(line.exitStatus, 2) << shown;
  }
}

TEST(CommandLine, ArgcArgvForm) {
  const char* argv[] = {"./quillmar", "-c", "p.json", "-debug", nullptr};
  CommandLine line = parseCommandLine(4, argv);
  EXPECT_EQ(line.action, Action::run);
  EXPECT_EQ(line.configPath, "p.json");
  EXPECT_TRUE(line.debugMode);
  // Even an empty argument vector gives a usable outcome.
  EXPECT_EQ(parseCommandLine(0, argv).configPath, "./config/config.json");
}

}  // namespace
}  // namespace quillmar
