/*
 * Checks the settings parser from its smallest piece up to real files. Tables of inputs drive
 * partition, readLines and readConfig, with complaints caught in a string stream and compared
 * exactly. The file tests write into a temporary directory made for each test and go through
 * ReadConfig, which adds the reading of the file and its error texts to the same parsing path.
 */
#include "components/settings/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace settings {
namespace {

using std::string_literals::operator""s;

struct ParseCase {
  // Becomes part of the gtest test name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  std::string name;
  std::string input;
  Settings want;
  std::string complaints;  // what goes to the error stream
};

// Holds no state; each table row runs as a test of its own, so one failing row does not hide the
// others.
class ReadConfigTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ReadConfigTest, ParsesLinesAndComplainsAboutMissingDelimiters) {
  const ParseCase& c = GetParam();
  std::ostringstream err;
  Settings got = readConfig(c.input, err);
  EXPECT_EQ(got, c.want);
  EXPECT_EQ(err.str(), c.complaints);
}

// Spells the message out by hand instead of using the parser's format string, so a change of
// wording there makes the tests fail.
std::string complaint(const std::string& line) { return "Did not find delimiter `=` in line: `" + line + "`\n"; }

// The rows with a NUL byte need the s suffix, since a plain literal converted to std::string would
// end at the NUL. "50%d of %v" shows that a line is passed to the formatter as an argument, not as
// the format. In "k=v\r\r\n" only the carriage return next to the line feed goes, which leaves
// "v\r" as the value.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, ReadConfigTest,
    ::testing::Values(
        ParseCase{"EmptyFile", "", {}, ""},
        ParseCase{"OnlyCommentsAndEmptyLines", "# settings\n\n#apiKey=abc\n\n# k=v\n", {}, ""},
        ParseCase{"AllKeys", "apiKey=abc\nmothership=backup.example:8080\nhttps=true\nprofiling=false\n",
                  {{"apiKey", "abc"}, {"mothership", "backup.example:8080"}, {"https", "true"}, {"profiling", "false"}},
                  ""},
        ParseCase{"ValueKeepsLaterDelimiters", "a=b=c\n", {{"a", "b=c"}}, ""},
        ParseCase{"EmptyValue", "k=\n", {{"k", ""}}, ""},
        ParseCase{"EmptyKey", "=x\n", {{"", "x"}}, ""},
        ParseCase{"LaterLineWins", "k=1\nother=o\nk=2\n", {{"k", "2"}, {"other", "o"}}, ""},
        ParseCase{"BlanksBelongToKeyAndValue", "apiKey = abc\n", {{"apiKey ", " abc"}}, ""},
        ParseCase{"KeysAreCaseSensitive", "APIKEY=a\napiKey=b\n", {{"APIKEY", "a"}, {"apiKey", "b"}}, ""},
        ParseCase{"IndentedHashWithoutDelimiterIsNoComment", " #note\nk=v\n", {{"k", "v"}}, complaint(" #note")},
        ParseCase{"IndentedHashWithDelimiterIsASetting", " #k=v\n", {{" #k", "v"}}, ""},
        ParseCase{"LineWithoutDelimiterIsSkipped", "k=v\nnoDelimiterHere\nz=1\n", {{"k", "v"}, {"z", "1"}},
                  complaint("noDelimiterHere")},
        ParseCase{"EveryBadLineComplainsInOrder", "one\nk=v\ntwo\n", {{"k", "v"}},
                  complaint("one") + complaint("two")},
        ParseCase{"ComplaintCopiesPercentSignsVerbatim", "50%d of %v\n", {}, complaint("50%d of %v")},
        ParseCase{"BlankLineIsNotEmpty", " \n", {}, complaint(" ")},
        ParseCase{"NoEscapesAreInterpreted", "k=a\\nb\"c\"\n", {{"k", "a\\nb\"c\""}}, ""},
        ParseCase{"NulBytesAreKept", "k=a\0b\n"s, {{"k", "a\0b"s}}, ""},
        // Our choices where the format leaves them open: a carriage return
        // before a line feed is part of the line end, and a last line
        // without a line feed counts like any other.
        ParseCase{"CrLfLineEnds", "https=true\r\n\r\nprofiling=true\r\n# c\r\n",
                  {{"https", "true"}, {"profiling", "true"}}, ""},
        ParseCase{"LastLineWithoutLineFeed", "a=1\nb=2", {{"a", "1"}, {"b", "2"}}, ""},
        ParseCase{"LastLineWithoutLineFeedButCarriageReturn", "a=1\r\nb=2\r", {{"a", "1"}, {"b", "2"}}, ""},
        ParseCase{"LastLineWithoutDelimiterComplains", "a=1\nlast", {{"a", "1"}}, complaint("last")},
        ParseCase{"InnerCarriageReturnStays", "k=a\rb\n", {{"k", "a\rb"}}, ""},
        ParseCase{"OnlyOneCarriageReturnIsLineEnd", "k=v\r\r\n", {{"k", "v\r"}}, ""},
        ParseCase{"LoneCarriageReturnLineComplains", "\rk\n", {}, complaint("\rk")}),
    [](const auto& info) { return info.param.name; });

struct PartitionCase {
  std::string str, delim;
  Partition want;
};

// The delim piece matters as much as the other two: "k=" and "k" both have an empty tail, and only
// delim tells them apart.
TEST(PartitionTest, SplitsAtFirstOccurrenceWithoutTrimming) {
  const PartitionCase cases[] = {
      {"abc", "=", {"abc", "", ""}},
      {"", "=", {"", "", ""}},
      {"a=b=c", "=", {"a", "=", "b=c"}},
      {"k=", "=", {"k", "=", ""}},
      {"=x", "=", {"", "=", "x"}},
      {" a = b ", "=", {" a ", "=", " b "}},
      {"first\nsecond\nthird", "\n", {"first", "\n", "second\nthird"}},
      {"no line feed", "\n", {"no line feed", "", ""}},
      {"a\r\nb", "\r\n", {"a", "\r\n", "b"}},
      {"a::b", "::", {"a", "::", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("partition(\"" + c.str + "\", \"" + c.delim + "\")");
    Partition got = partition(c.str, c.delim);
    EXPECT_EQ(got.head, c.want.head);
    EXPECT_EQ(got.delim, c.want.delim);
    EXPECT_EQ(got.tail, c.want.tail);
  }
}

// A line feed ends a line and does not separate two: "\n" gives one empty line and "\n\n" two,
// while empty input gives none.
TEST(ReadLinesTest, SplitsAtLineFeedsAndDropsLineEnds) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {}},
      {"\n", {""}},
      {"\n\n", {"", ""}},
      {"a\nb\n", {"a", "b"}},
      {"a\nb", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\rb\n", {"a\rb"}},
      {"one line", {"one line"}},
  };
  for (const auto& [input, want] : cases) {
    // PrintToString escapes the control characters, so the trace shows the line ends as readable
    // text.
    SCOPED_TRACE(::testing::PrintToString(input));
    // The stream overload hands its content to the string_view one, so this one call exercises
    // both.
    std::istringstream in(input);
    EXPECT_EQ(readLines(in), want);
  }
}

// Gives each test its own new directory, so files of the same name cannot collide between tests.
class ReadConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array; dir_ takes the
    // finished name only afterwards.
    char tmpl[] = "/tmp/settings_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // gtest runs this after a failed test as well, so the directory does not stay behind.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the path is handed out. Binary mode keeps the line ends as given.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string dir_;
};

TEST_F(ReadConfigFileTest, ReadsWholeFile) {
  std::string path = write("local.config", "# agent\napiKey=k1\nmothership=host:8080\nhttps=false\nbogus\n");
  std::ostringstream err;
  auto got = ReadConfig(path, err);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // Three of the five lines become settings: the comment vanishes silently, and "bogus" appears
  // only in the complaint below.
  EXPECT_EQ(*got, (Settings{{"apiKey", "k1"}, {"mothership", "host:8080"}, {"https", "false"}}));
  EXPECT_EQ(err.str(), complaint("bogus"));
}

TEST_F(ReadConfigFileTest, RelativeNameResolvesAgainstWorkingDirectory) {
  write("local.config", "profiling=true");
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  auto got = ReadConfig("local.config");
  // The old directory comes back before the assertion, because a failing ASSERT_TRUE returns at
  // once and would leave later tests in a directory that TearDown deletes.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, (Settings{{"profiling", "true"}}));
}

TEST_F(ReadConfigFileTest, UnreadableFileIsAStackErrorAndNothingIsParsed) {
  // The two rows fail at different steps: the missing file when it is opened, the directory only
  // when it is read. The cause therefore begins with "open" in one and "read" in the other.
  const std::pair<std::string, std::string> cases[] = {
      {dir_ + "/missing.config", "open " + dir_ + "/missing.config: No such file or directory"},
      {dir_, "read " + dir_ + ": Is a directory"},
  };
  for (const auto& [path, cause] : cases) {
    SCOPED_TRACE(path);
    std::ostringstream err;
    auto got = ReadConfig(path, err);
    ASSERT_FALSE(got.has_value());
    const scrivel::Error& e = got.error();
    EXPECT_TRUE(e.IsStack());
    EXPECT_EQ(e.Message(), "Error reading config file. Filename: " + path + " Err: " + cause);
    // The first frame is read below, and indexing an empty trace would be undefined, so this check
    // has to be fatal.
    ASSERT_FALSE(e.Stacktrace().empty());
    EXPECT_TRUE(e.Stacktrace()[0].starts_with("at components/settings/settings.cc:")) << e.Stacktrace()[0];
    EXPECT_TRUE(e.Text().starts_with(e.Message() + "\n\tat components/settings/settings.cc:")) << e.Text();
    // An empty stream shows that no line reached the parser's complaint.
    EXPECT_EQ(err.str(), "");
  }
}

}  // namespace
}  // namespace settings
