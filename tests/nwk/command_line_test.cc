// The command-line parser and its look-up rule.
#include <gtest/gtest.h>

#include "nwk/command_line.h"

namespace nwk {
namespace {

// Checks how command-line words become switches and name/value pairs, and how a look-up by name
// finds them. Parse puts a program name in front, so that the words stand where argv would have
// them. The table test builds a new command line for each row and asks two questions about one
// name: is it a switch, and what is its value.
CCommandLine Parse(std::vector<std::u16string> args) {
  args.insert(args.begin(), u"prog");
  return CCommandLine(std::move(args));
}

TEST(CommandLine, SwitchesAndPairs) {
  // The word after "-trace" is a pair of its own, so "trace" stays a switch, while "/x" takes the
  // plain word "y" as its value. The unmarked "z" has nothing after it and is a switch too.
  CCommandLine c = Parse({u"-trace", u"a=b", u"/x", u"y", u"z"});
  EXPECT_TRUE(c.HasSwitch(u"trace"));
  EXPECT_TRUE(c.HasSwitch(u"z"));
  EXPECT_EQ(c.Value(u"a"), u"b");
  EXPECT_EQ(c.Value(u"x"), u"y");
  EXPECT_FALSE(c.HasSwitch(u"x"));
  EXPECT_FALSE(c.HasSwitch(u"y"));
}

TEST(CommandLine, Cases) {
  // The name is the text looked up, which may carry a mark itself. Of two pairs with the same name
  // the first wins. A name of 100 characters makes no pair, so the whole word becomes the switch,
  // while a value of 99 characters is kept.
  struct Case {
    std::vector<std::u16string> args;
    std::u16string name;
    bool is_switch;
    std::optional<std::u16string> value;
  } cases[] = {
      {{u"-restoreMbr", u"1"}, u"restoreMbr", false, u"1"},
      {{u"-a=b"}, u"a", false, std::nullopt},
      {{u"-a=b"}, u"-a", false, std::nullopt},
      {{u"key="}, u"key=", true, std::nullopt},
      {{u"x=1", u"x=2"}, u"x", false, u"1"},
      {{u"-Trace"}, u"trace", true, std::nullopt},
      {{u"-trace"}, u"/TRACE", true, std::nullopt},
      {{u"-a", u"-b"}, u"a", true, std::nullopt},
      {{std::u16string(100, u'n') + u"=v"}, std::u16string(100, u'n') + u"=v", true, std::nullopt},
      {{u"n=" + std::u16string(99, u'v')}, u"n", false, std::u16string(99, u'v')},
      // After an option, a value holding '=' after other characters is the
      // option's value; only a word before the '=' makes a pair of its own.
      {{u"-f", u"page.html?x=1"}, u"f", false, u"page.html?x=1"},
      {{u"-f", u"page.html?x=1"}, u"page.html?x", false, std::nullopt},
      {{u"/f", u"index.html?a=1&b=2"}, u"f", false, u"index.html?a=1&b=2"},
      {{u"-d", u"C:\\work\\a=b"}, u"d", false, u"C:\\work\\a=b"},
      {{u"-d", u"/tmp/x=y"}, u"d", true, std::nullopt},  // a marked next one: a switch
      {{u"-f", u"x.html?q="}, u"f", false, u"x.html?q="},
      {{u"-trace", u"a=b"}, u"trace", true, std::nullopt},
      {{u"-trace", u"a=b"}, u"a", false, u"b"},
      {{u"-trace", u"level_2=9"}, u"level_2", false, u"9"},
      {{u"-trace", u"level_2=9"}, u"trace", true, std::nullopt},
      {{u"page.html?x=1"}, u"page.html?x", false, u"1"},  // alone: still a pair
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    CCommandLine cl = Parse(c.args);
    EXPECT_EQ(cl.HasSwitch(c.name), c.is_switch) << "case " << i;
    EXPECT_EQ(cl.Value(c.name), c.value) << "case " << i;
  }
}

TEST(CommandLine, FromArgvUtf8) {
  const char* argv[] = {"prog", "name=Ünïcode", "-trace"};
  CCommandLine c = CCommandLine::FromArgv(3, argv);
  EXPECT_EQ(c.Value(u"name"), u"Ünïcode");
  // The look-up accepts the name with its mark as well as without.
  EXPECT_TRUE(c.HasSwitch(u"-trace"));
}

}  // namespace
}  // namespace nwk
