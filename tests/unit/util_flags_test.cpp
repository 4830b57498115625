/*
 * Checks command-line option parsing and the duration text it relies on. Options are registered on
 * a FlagSet, which hands back references; a parse changes the values seen through them, leaves the
 * remaining arguments in args(), and writes complaints or help to the chosen output. The later
 * tests turn durations into text and back, the same forms that the timeout option accepts and that
 * its default is listed in.
 */
#include "util/flags.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "util/duration.hpp"

namespace kestrova {
namespace {

using namespace std::chrono_literals;

// A small program's worth of options for one parse. The set is declared before the references
// because members are initialised in declaration order and their initialisers call add_ methods on
// it. The references are read after parse() to see the new values.
struct Options {
  FlagSet set{"serve"};
  std::ostringstream out;
  const bool& fake = set.add_bool("fake-backend", false, "use in-process fake backend");
  const std::string& host = set.add_string("host", "127.0.0.1", "helper bind host");
  const std::int64_t& port = set.add_int("port", 8765, "helper bind port");
  const std::chrono::nanoseconds& timeout = set.add_duration("timeout", 90s, "maximum duration");
  // Redirects complaints and listings into out, where the tests compare them exactly.
  Options() { set.set_output(out); }
};

TEST(FlagSet, AcceptedForms) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool fake;
    std::string host;
    std::int64_t port;
    std::chrono::nanoseconds timeout;
    std::vector<std::string> rest;
  };
  // Two cases worth tracing: "--host=a=b" splits at the first equals sign, so the host becomes
  // "a=b"; and in "-port 1 run -host x" parsing stops at "run", so the port is 1, the host keeps
  // its default and the rest is "run -host x". A "--" is consumed, but a lone "-" stays in the
  // rest.
  const Case cases[] = {
      {"defaults", {}, false, "127.0.0.1", 8765, 90s, {}},
      {"one dash and next argument", {"-host", "::1"}, false, "::1", 8765, 90s, {}},
      {"two dashes and equals", {"--port=0", "--host=a=b"}, false, "a=b", 0, 90s, {}},
      {"boolean alone sets", {"-fake-backend"}, true, "127.0.0.1", 8765, 90s, {}},
      {"boolean cleared only with =false",
       {"-fake-backend", "--fake-backend=false"},
       false,
       "127.0.0.1",
       8765,
       90s,
       {}},
      {"boolean does not take the next argument",
       {"-fake-backend", "false"},
       true,
       "127.0.0.1",
       8765,
       90s,
       {"false"}},
      {"stops at first non-option",
       {"-port", "1", "run", "-host", "x"},
       false,
       "127.0.0.1",
       1,
       90s,
       {"run", "-host", "x"}},
      {"double dash ends options",
       {"--", "-port", "2"},
       false,
       "127.0.0.1",
       8765,
       90s,
       {"-port", "2"}},
      {"single dash is an argument",
       {"-", "-port", "2"},
       false,
       "127.0.0.1",
       8765,
       90s,
       {"-", "-port", "2"}},
      {"hex and negative integers", {"-port", "0x10"}, false, "127.0.0.1", 16, 90s, {}},
      {"duration", {"-timeout", "1m30s"}, false, "127.0.0.1", 8765, 90s, {}},
      {"short duration", {"-timeout=250ms"}, false, "127.0.0.1", 8765, 250ms, {}},
  };
  for (const Case& c : cases) {
    // A fresh set for each case, since values set by one parse would otherwise leak into the next
    // case's defaults.
    Options o;
    ASSERT_TRUE(o.set.parse(c.args)) << c.name << ": " << o.out.str();
    EXPECT_EQ(o.fake, c.fake) << c.name;
    EXPECT_EQ(o.host, c.host) << c.name;
    EXPECT_EQ(o.port, c.port) << c.name;
    EXPECT_EQ(o.timeout, c.timeout) << c.name;
    EXPECT_EQ(o.set.args(), c.rest) << c.name;
    // A successful parse must print nothing.
    EXPECT_EQ(o.out.str(), "") << c.name;
  }
}

// Expected listing for Options, shared by the complaint and help tests, so it must change whenever
// an option there does. A boolean shows no type word and its false default is left out; a string
// default is quoted; the 90s default appears as 1m30s.
constexpr const char* kListing =
    "Usage of serve:\n"
    "  -fake-backend\n"
    "    \tuse in-process fake backend\n"
    "  -host string\n"
    "    \thelper bind host (default \"127.0.0.1\")\n"
    "  -port int\n"
    "    \thelper bind port (default 8765)\n"
    "  -timeout duration\n"
    "    \tmaximum duration (default 1m30s)\n";

TEST(FlagSet, ComplaintsPrintMessageThenListing) {
  struct Case {
    std::vector<std::string> args;
    std::string complaint;
  };
  // Complaints name the option with one dash even when it was given with two, and drop any
  // "=value" from an unknown name. The long port number is made of valid digits but exceeds 64
  // bits, so it is out of range instead of a parse error. "90" fails as a timeout because it has
  // no unit.
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"-timeout", "90"}, "invalid value \"90\" for flag -timeout: parse error"},
      {{"-fake-backend=maybe"}, "invalid boolean value \"maybe\" for -fake-backend: parse error"},
      {{"---port"}, "bad flag syntax: ---port"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const Case& c : cases) {
    Options o;
    auto parsed = o.set.parse(c.args);
    ASSERT_FALSE(parsed) << c.complaint;
    EXPECT_EQ(parsed.error().message(), c.complaint);
    // Callers tell a mistake from a request for help by kind, although both print the listing.
    EXPECT_FALSE(parsed.error().is(ErrorKind::help_requested));
    EXPECT_EQ(o.out.str(), c.complaint + "\n" + kListing);
  }
}

TEST(FlagSet, HelpRequestsListOptionsInNameOrder) {
  // The form with a value, "-help=1", counts as a help request too.
  for (const char* arg : {"-h", "--h", "-help", "--help", "-help=1"}) {
    Options o;
    auto parsed = o.set.parse({arg});
    ASSERT_FALSE(parsed) << arg;
    EXPECT_TRUE(parsed.error().is(ErrorKind::help_requested)) << arg;
    // Help prints the listing alone, with no complaint line before it.
    EXPECT_EQ(o.out.str(), kListing) << arg;
  }
}

TEST(FlagSet, DefinedHelpOptionIsNotAHelpRequest) {
  FlagSet set("x");
  std::ostringstream out;
  set.set_output(out);
  // Defining "h" takes the name over from the built-in help, so "-h" parses successfully and sets
  // the value.
  const bool& h = set.add_bool("h", false, "human output");
  ASSERT_TRUE(set.parse({"-h"}));
  EXPECT_TRUE(h);
  set.print_defaults(out);
  // A one-letter boolean keeps its help on the same line.
  EXPECT_EQ(out.str(), "  -h\thuman output\n");
}

TEST(FlagSet, NonZeroBooleanDefaultIsListed) {
  FlagSet set("native-host");
  std::ostringstream out;
  set.add_bool("fake-backend", true, "use in-process fake backend");
  set.add_string("model", "", "GGUF model path");
  // print_defaults writes the options without the "Usage of" line. A default is shown when it
  // differs from the type's zero value, so true appears and the empty model path does not.
  set.print_defaults(out);
  EXPECT_EQ(out.str(),
            "  -fake-backend\n    \tuse in-process fake backend (default true)\n"
            "  -model string\n    \tGGUF model path\n");
}

TEST(Duration, FormatsLargestUnitFirst) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  };
  // Once a larger unit is shown, the smaller ones follow even when zero: 3h gives "3h0m0s". Below
  // one second a single smaller unit is used, with a fraction if needed: 1500us gives "1.5ms". The
  // last value is 3723 seconds plus 1ns, that is 1h, 2m and 3.000000001s.
  const Case cases[] = {
      {0s, "0s"},        {90s, "1m30s"},
      {60s, "1m0s"},     {30s, "30s"},
      {3h, "3h0m0s"},    {1500ms, "1.5s"},
      {250ms, "250ms"},  {1500us, "1.5ms"},
      {1us, "1\u00b5s"}, {7ns, "7ns"},
      {-90s, "-1m30s"},  {std::chrono::nanoseconds(3723000000001), "1h2m3.000000001s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_duration(c.d), c.text);
  }
}

TEST(Duration, ParsesUnitsAndRejectsMalformedText) {
  struct Case {
    const char* text;
    std::chrono::nanoseconds d;
  };
  // Zero may stand without a unit. Microseconds are accepted as "us" and with either Unicode
  // character for micro, U+00B5 or U+03BC, which look alike but differ in bytes.
  const Case good[] = {
      {"0", 0s},           {"1m30s", 90s}, {"90s", 90s},   {"1.5h", 90min},
      {"-2s", -2s},        {"+5ms", 5ms},  {"10us", 10us}, {"10\u00b5s", 10us},
      {"10\u03bcs", 10us}, {"3ns", 3ns},   {".5s", 500ms}, {"1h1m1s", 3661s},
  };
  for (const Case& c : good) {
    auto parsed = parse_duration(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, c.d) << c.text;
  }
  // The last text is well formed but overflows: that many hours is about 3.6e22 nanoseconds,
  // beyond a signed 64-bit count.
  for (const char* bad : {"", "90", "1x", "s", "1.s5", "-", "1m 30s", "9999999999h"}) {
    EXPECT_FALSE(parse_duration(bad)) << bad;
  }
  EXPECT_EQ(parse_duration("90").error().message(), "time: missing unit in duration \"90\"");
}

}  // namespace
}  // namespace kestrova
