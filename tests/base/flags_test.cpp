/*
 * Pins down how FlagSet reads a command line and what it prints. Bool and String define a flag and
 * return a pointer to its value; Parse then writes the values those pointers reach, leaves the
 * unread arguments in Args and reports Parsed, Failed or Help. Errors and usage go to the stream
 * handed in, so the tests can compare exact text. The loops build a fresh quorvelFlags per row,
 * because parsed values stay in the set.
 */
#include "base/flags.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::base {
namespace {

constexpr std::string_view quorvelUsage =
    "Usage of ./quorvel:\n"
    "  -env string\n"
    "    \toverride environment from config (e.g. 'prod', 'dev')\n"
    "  -port string\n"
    "    \toverride api.port from config (e.g. ':8080')\n"
    "  -version\n"
    "    \tshow binary version and shut down programme\n";

// The service's own flags, defined out of order to show the sorting.
struct quorvelFlags {
    // Must stay the first member: members are initialised in declaration order, and the pointers
    // below come from this set.
    FlagSet flags{"./quorvel"};
    bool* version = flags.Bool("version", false, "show binary version and shut down programme");
    std::string* port = flags.String("port", "", "override api.port from config (e.g. ':8080')");
    std::string* env =
        flags.String("env", "", "override environment from config (e.g. 'prod', 'dev')");
};

TEST(FlagSet, PrintsUsageSortedByName) {
    const quorvelFlags q;
    std::ostringstream out;
    q.flags.PrintDefaults(out);
    // PrintDefaults writes the flag lines alone, so the heading is added here before the
    // comparison.
    EXPECT_EQ("Usage of ./quorvel:\n" + out.str(), quorvelUsage);
}

TEST(FlagSet, ParsesValidArguments) {
    struct Case {
        std::string_view name;
        std::vector<std::string> args;
        bool version;
        std::string port;
        std::string env;
        std::vector<std::string> rest;
    };

    // A string flag takes the next argument whatever it looks like, so -port -version sets port to
    // "-version" and leaves version false. A bool flag takes a value through = alone, so in
    // -version false the word false ends the flags and goes to rest. In the long row of false
    // spellings the final value is what gets compared; a refused spelling earlier on would make
    // Parse return Failed.
    const Case cases[] = {
        {"nothing", {}, false, "", "", {}},
        {"bool alone", {"-version"}, true, "", "", {}},
        {"two dashes", {"--version"}, true, "", "", {}},
        {"value after equals", {"-port=:9090"}, false, ":9090", "", {}},
        {"value as next argument", {"-port", ":9090", "--env", "dev"}, false, ":9090", "dev", {}},
        {"next argument taken even with a dash", {"-port", "-version"}, false, "-version", "", {}},
        {"empty value after equals", {"-env="}, false, "", "", {}},
        {"equals inside the value", {"-env=a=b"}, false, "", "a=b", {}},
        {"last one wins", {"-env", "dev", "-env", "prod"}, false, "", "prod", {}},
        {"bool true spelled out", {"-version=true"}, true, "", "", {}},
        {"bool T", {"-version=T"}, true, "", "", {}},
        {"bool 1", {"-version=1"}, true, "", "", {}},
        {"bool TRUE", {"-version=TRUE"}, true, "", "", {}},
        {"bool True", {"-version=True"}, true, "", "", {}},
        {"bool t", {"-version=t"}, true, "", "", {}},
        {"bool False", {"-version", "-version=False"}, false, "", "", {}},
        {"bool f, F, 0, FALSE, false",
         {"-version=f", "-version", "-version=F", "-version", "-version=0", "-version",
          "-version=FALSE", "-version", "-version=false"},
         false,
         "",
         "",
         {}},
        {"bool never takes the next argument", {"-version", "false"}, true, "", "", {"false"}},
        {"stops at a non-flag",
         {"-env", "dev", "serve", "-version"},
         false,
         "",
         "dev",
         {"serve", "-version"}},
        {"a lone dash is not a flag", {"-", "-version"}, false, "", "", {"-", "-version"}},
        {"double dash is consumed", {"-version", "--", "-port", "x"}, true, "", "", {"-port", "x"}},
        {"only the first double dash", {"--", "--"}, false, "", "", {"--"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quorvelFlags q;
        std::ostringstream err;
        ASSERT_EQ(q.flags.Parse(c.args, err), FlagSet::Outcome::Parsed);
        EXPECT_EQ(err.str(), "");
        EXPECT_EQ(*q.version, c.version);
        EXPECT_EQ(*q.port, c.port);
        EXPECT_EQ(*q.env, c.env);
        EXPECT_EQ(q.flags.Args(), c.rest);
    }
}

TEST(FlagSet, ReportsErrorsThenUsage) {
    struct Case {
        std::vector<std::string> args;
        std::string_view want;
    };

    // Messages name the flag with one dash however it was typed, so --port is reported as -port,
    // while a syntax error repeats the argument unchanged. A rejected boolean value is printed in
    // quotes, and a quote inside it gains a backslash.
    const Case cases[] = {
        {{"-verbose"}, "flag provided but not defined: -verbose"},
        {{"--verbose=1"}, "flag provided but not defined: -verbose"},
        {{"-env", "dev", "-x"}, "flag provided but not defined: -x"},
        {{"-port"}, "flag needs an argument: -port"},
        {{"-env", "dev", "--port"}, "flag needs an argument: -port"},
        {{"-version=x"}, "invalid boolean value \"x\" for -version: parse error"},
        {{"-version="}, "invalid boolean value \"\" for -version: parse error"},
        {{"-version=yes"}, "invalid boolean value \"yes\" for -version: parse error"},
        {{"-version=\"q\""}, "invalid boolean value \"\\\"q\\\"\" for -version: parse error"},
        {{"---x"}, "bad flag syntax: ---x"},
        {{"-=x"}, "bad flag syntax: -=x"},
        {{"--=x"}, "bad flag syntax: --=x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        quorvelFlags q;
        std::ostringstream err;
        EXPECT_EQ(q.flags.Parse(c.args, err), FlagSet::Outcome::Failed);
        EXPECT_EQ(err.str(), std::string(c.want) + "\n" + std::string(quorvelUsage));
    }
}

TEST(FlagSet, HelpWritesUsage) {
    // Help answers to -h and -help without being defined, and a value, as in -help=1, makes no
    // difference.
    for (const std::string help : {"-h", "-help", "--h", "--help", "-help=1"}) {
        SCOPED_TRACE(help);
        quorvelFlags q;
        std::ostringstream err;
        EXPECT_EQ(q.flags.Parse({"-env", "dev", help, "-version"}, err), FlagSet::Outcome::Help);
        EXPECT_EQ(err.str(), quorvelUsage);
        // Parsing stops at the help flag, so the -version behind it is not applied.
        EXPECT_FALSE(*q.version);
    }
}

// Defining h takes the name back from the built-in help: no usage is printed and the caller's bool
// is set.
TEST(FlagSet, DefinedHelpFlagIsAnOrdinaryFlag) {
    FlagSet flags{"tool"};
    bool* help = flags.Bool("h", false, "");
    std::ostringstream err;
    ASSERT_EQ(flags.Parse({"-h"}, err), FlagSet::Outcome::Parsed);
    EXPECT_TRUE(*help);
    EXPECT_EQ(err.str(), "");
}

TEST(FlagSet, ShowsDefaultsWorthShowing) {
    FlagSet flags{"tool"};
    bool* verbose = flags.Bool("v", true, "log more");
    bool* quiet = flags.Bool("quiet", false, "log less");
    std::string* mode = flags.String("mode", "fast \"x\"", "how to run");
    std::string* o = flags.String("o", "", "output\nfile");
    EXPECT_TRUE(*verbose);
    EXPECT_FALSE(*quiet);
    EXPECT_EQ(*mode, "fast \"x\"");
    EXPECT_EQ(*o, "");
    std::ostringstream out;
    flags.PrintDefaults(out);
    // Empty and false defaults are left out, and a string default is quoted with its inner quotes
    // escaped. The second line of a description gets the same indent as the first. The one-letter
    // bool v has its text on the flag's own line, while o, a string, does not.
    EXPECT_EQ(out.str(),
              "  -mode string\n"
              "    \thow to run (default \"fast \\\"x\\\"\")\n"
              "  -o string\n"
              "    \toutput\n"
              "    \tfile\n"
              "  -quiet\n"
              "    \tlog less\n"
              "  -v\tlog more (default true)\n");
}

TEST(FlagSet, ValuesSurviveMovingTheSet) {
    FlagSet flags{"tool"};
    std::string* name = flags.String("name", "a", "");
    // The pointer was handed out before the move and must still reach the value that the moved set
    // parses into; a value stored directly inside the FlagSet object would be left behind.
    FlagSet moved = std::move(flags);
    std::ostringstream err;
    ASSERT_EQ(moved.Parse({"-name", "b", "rest"}, err), FlagSet::Outcome::Parsed);
    EXPECT_EQ(*name, "b");
    EXPECT_EQ(moved.Args(), std::vector<std::string>{"rest"});
}

TEST(FlagSet, EmptyProgramNameGivesPlainUsage) {
    FlagSet flags{""};
    flags.Bool("x", false, "a switch");
    std::ostringstream err;
    EXPECT_EQ(flags.Parse({"-help"}, err), FlagSet::Outcome::Help);
    // With no program name the heading shrinks to "Usage:", without "of" and a blank name.
    EXPECT_EQ(err.str(), "Usage:\n  -x\ta switch\n");
}

}  // namespace
}  // namespace quorvel::base
