/*
 * Runs the formatter on tables of template, arguments and expected text, then checks the two
 * escaping functions. Tables go through RunCases, which names the template of a failing row; other
 * tests call Format or Sprintf directly where they need a limited span or a changed source value.
 * Position and Word are argument types with and without the optional members, so both the custom
 * renderings and the fallbacks are covered.
 */
#include "scrivel/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "scrivel/error.h"

namespace scrivel {
namespace {

// A value of the project's own kind: text, record form, hex form and name.
struct Position {
  static constexpr const char* kTypeName = "*test.Position";
  int64_t ts;
  int64_t h;
  std::string String() const { return Sprintf("{ts: %v h: %v}", ts, h); }
  std::string GoString() const { return Sprintf("&test.Position{TS:%v, H:%v}", ts, h); }
  // Each number keeps its own sign in hexadecimal, so h = -42 renders as "-2a".
  std::string Hex() const { return Sprintf("%x/%x", ts, h); }
};

// A value that only knows its text.
struct Word {
  std::string w;
  // With no GoString, Hex or kTypeName, "%#v" falls back to this text and "%x" to its bytes:
  // "hello" becomes 68656c6c6f.
  std::string String() const { return w; }
};

enum class Colour : uint8_t { Red = 1, Green = 2 };

// Checked at compile time: the deleted pointer constructor is chosen over the bool one. char*
// stays usable because that constructor excludes char.
static_assert(!std::is_constructible_v<Arg, int*>, "a pointer must not format as a bool");
static_assert(!std::is_constructible_v<Arg, const void*>);
static_assert(std::is_constructible_v<Arg, char*>);

struct Case {
  const char* tmpl;
  std::vector<Arg> args;
  std::string want;
};

void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("template: ") + c.tmpl);
    EXPECT_EQ(Format(c.tmpl, c.args), c.want);
  }
}

TEST(FormatTest, Integers) {
  // The extreme values check that magnitudes stay exact over the full signed and unsigned 64-bit
  // ranges. In the width row, -42 in five columns gets its zeros after the sign: "-0042".
  RunCases({
      {"%d", {42}, "42"},
      {"%d", {-42}, "-42"},
      {"%v", {int64_t{-7}}, "-7"},
      {"%d", {std::numeric_limits<int64_t>::min()}, "-9223372036854775808"},
      {"%d", {std::numeric_limits<uint64_t>::max()}, "18446744073709551615"},
      {"%v", {uint8_t{255}}, "255"},
      {"%.2d", {5}, "05"},
      {"%.2d", {12}, "12"},
      {"%.2d", {123}, "123"},
      {"%.4d", {7}, "0007"},
      {"%.4d", {2013}, "2013"},
      {"%.4d", {-7}, "-0007"},
      {"%.2d", {0}, "00"},
      {"%5d|%-5d|%05d", {42, 42, -42}, "   42|42   |-0042"},
      {"%x", {255}, "ff"},
      {"%x", {-255}, "-ff"},
      {"%#x", {255}, "0xff"},
      {"%X", {48879}, "BEEF"},
      {"%d", {Colour::Green}, "2"},
      {"%+d", {3}, "+3"},
  });
}

TEST(FormatTest, TextsBooleansAndAbsentValues) {
  std::optional<int> none;
  std::optional<int> some = 3;
  // An absent value is plain "<nil>" under %v but a marker under %s, which takes texts, errors and
  // custom values. An empty optional ends up as the same absent value as nullptr.
  RunCases({
      {"%s", {"plain"}, "plain"},
      {"%v", {std::string("str")}, "str"},
      {"%s|%v", {"", ""}, "|"},
      {"%.3s", {"abcdef"}, "abc"},
      {"%6s|%-6s|", {"ab", "ab"}, "    ab|ab    |"},
      {"%x", {"hi\n"}, "68690a"},
      {"%#v", {"a\"b\n"}, "\"a\\\"b\\n\""},
      {"%v %v", {true, false}, "true false"},
      {"%v", {nullptr}, "<nil>"},
      {"%v", {static_cast<const char*>(nullptr)}, "<nil>"},
      {"%v %v", {none, some}, "<nil> 3"},
      {"%s", {Arg()}, "%!s(<nil>)"},
      {"%v", {1.5}, "1.5"},
      {"%v", {1e6}, "1e+06"},
      {"RsId: %v Err: %v", {"rs0", "boom"}, "RsId: rs0 Err: boom"},
      {"100%% sure %v", {1}, "100% sure 1"},
      {"no directives at all", {}, "no directives at all"},
  });
}

TEST(FormatTest, WrongVerbForTheValueIsVisible) {
  // A mismatch shows the verb, the kind and the value, so the argument is not lost; "%z" is
  // unknown and is treated alike.
  RunCases({
      {"%d", {"seven"}, "%!d(string=seven)"},
      {"%d", {true}, "%!d(bool=true)"},
      {"%s", {7}, "%!s(int=7)"},
      {"%d", {Arg()}, "%!d(<nil>)"},
      {"%z", {7}, "%!z(int=7)"},
  });
}

TEST(FormatTest, Errors) {
  Error plain = Error::Plain("disk full");
  Error stack = Error::Stack("no oplog", {"at a/b.cc:1", "at a/c.cc:2"});
  RunCases({
      {"Err: %v", {plain}, "Err: disk full"},
      {"Err: %s", {plain}, "Err: disk full"},
      {"Err: %v", {stack}, "Err: no oplog\n\tat a/b.cc:1\n\tat a/c.cc:2"},
      {"Err: %v", {Error()}, "Err: <nil>"},
      {"%T %T", {plain, stack}, plain.TypeName() + " " + stack.TypeName()},
  });
  EXPECT_NE(plain.TypeName(), stack.TypeName());
}

TEST(FormatTest, Lists) {
  std::vector<int> ints{1, 2, 3};
  std::vector<std::string> words{"a", "b c"};
  std::vector<int> empty;
  std::vector<Arg> mixed{1, "two", Arg(), true};
  std::vector<Arg> nested{Arg(std::vector<int>{1, 2}), Arg(std::vector<int>{})};
  RunCases({
      {"%v", {ints}, "[1 2 3]"},
      {"%d", {ints}, "[1 2 3]"},
      {"%.2d", {ints}, "[01 02 03]"},
      {"%v", {words}, "[a b c]"},
      {"%s", {words}, "[a b c]"},
      {"%v", {empty}, "[]"},
      {"%v", {mixed}, "[1 two <nil> true]"},
      {"%v", {nested}, "[[1 2] []]"},
      {"%#v", {words}, "[]string{\"a\", \"b c\"}"},
      {"%T", {ints}, "[]int"},
      {"%T", {words}, "[]string"},
  });
}

TEST(FormatTest, CustomTypesThroughTheExtensionPoint) {
  // (1 << 32) | 5 is 4294967301, or 100000005 in hexadecimal; a value cut to 32 bits would show up
  // as 5.
  Position p{(int64_t{1} << 32) | 5, -42};
  Word w{"hello"};
  std::vector<Position> ps{p, p};
  std::optional<Position> absent;
  RunCases({
      {"%v", {p}, "{ts: 4294967301 h: -42}"},
      {"%s", {p}, "{ts: 4294967301 h: -42}"},
      {"%#v", {p}, "&test.Position{TS:4294967301, H:-42}"},
      {"%x", {p}, "100000005/-2a"},
      {"%T", {p}, "*test.Position"},
      {"%v", {w}, "hello"},
      {"%#v", {w}, "hello"},
      {"%x", {w}, "68656c6c6f"},
      {"%10v|", {w}, "     hello|"},
      {"%v", {ps}, "[{ts: 4294967301 h: -42} {ts: 4294967301 h: -42}]"},
      {"%v", {absent}, "<nil>"},
  });
  // Word has no type name of its own, so just a non-empty fallback is required.
  EXPECT_FALSE(Format("%T", std::vector<Arg>{w}).empty());
}

TEST(FormatTest, CustomValueIsCopiedIntoTheArgument) {
  auto w = std::make_unique<Word>(Word{"before"});
  std::vector<Arg> args{*w};
  // Changing and then destroying the source before formatting would expose an argument that kept a
  // reference to it.
  w->w = "after";
  w.reset();
  EXPECT_EQ(Format("%v", args), "before");
}

TEST(FormatTest, DirectiveWithoutArgumentIsMarkedAndNothingBeyondTheArgumentsIsRead) {
  // The argument after the span must never show up.
  const Arg storage[] = {Arg(1), Arg(2), Arg("SENTINEL")};
  std::span<const Arg> two(storage, 2);
  EXPECT_EQ(Format("%v %d %v", two), "1 2 %!v(MISSING)");
  EXPECT_EQ(Format("%s%d%T%x%.2d", two.first(0)), "%!s(MISSING)%!d(MISSING)%!T(MISSING)%!x(MISSING)%!d(MISSING)");
  EXPECT_EQ(Format("%", two.first(0)), "%!(NOVERB)");
  EXPECT_EQ(Format("tail %.4", two.first(0)), "tail %!(NOVERB)");
  EXPECT_EQ(Format("%d%%", two.first(1)), "1%");
  // Sprintf's array ends in an extra absent value so that it is not empty; the span leaves it out,
  // hence MISSING rather than "<nil>".
  EXPECT_EQ(Sprintf("%v %v"), "%!v(MISSING) %!v(MISSING)");
  // "%2F" parses as width 2 and verb F and uses up "x", which leaves nothing for %v.
  EXPECT_EQ(Sprintf("Err: %2F %v", "x"), "Err: %!F(string=x) %!v(MISSING)");
}

TEST(FormatTest, ArgumentsLeftOverAreShown) {
  EXPECT_EQ(Sprintf("only %v", 1, "two", 3), "only 1%!(EXTRA string=two, int=3)");
}

TEST(FormatTest, EscapePercentRoundTripsThroughTheFormatter) {
  for (std::string s : {"", "plain", "100%", "%v %d %%", "%", "a%2Fb%"}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(Format(EscapePercent(s), {}), s);
  }
}

TEST(QueryEscapeTest, EscapesLikeAFormValue) {
  // Escaping goes byte by byte: the two-byte character C3 A9 becomes two escapes, and FF, which is
  // not valid UTF-8, is escaped the same way.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"aZ09-_.~", "aZ09-_.~"},
      {"a b", "a+b"},
      {"a+b&c=d/e%f", "a%2Bb%26c%3Dd%2Fe%25f"},
      {"line\nfeed", "line%0Afeed"},
      {"\xc3\xa9\xff", "%C3%A9%FF"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(QueryEscape(in), want) << in;
}

}  // namespace
}  // namespace scrivel
