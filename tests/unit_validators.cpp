// The text validators: strict UTF-8, the three shapes of an Emby item id, and
// the cleaning of display names with its fallback; and the fuzz targets'
// own UTF-8 check against the same known answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../fuzz/fuzz_check.h"
#include "lvemby_internal.h"

namespace {

// ----- UTF-8 --------------------------------------------------------------------------

struct Utf8Case {
  const char *what;
  std::vector<unsigned char> bytes;
  int ok;
};

// Known answers, for the library's check and the fuzz targets' own.
const Utf8Case kUtf8Cases[] = {
    {"empty", {}, 1},
    {"a NUL inside is an ordinary byte", {0x61, 0x00, 0x62}, 1},
    {"e acute", {0xC3, 0xA9}, 1},
    {"smallest two-byte", {0xC2, 0x80}, 1},
    {"largest two-byte", {0xDF, 0xBF}, 1},
    {"overlong C0", {0xC0, 0x80}, 0},
    {"overlong C1", {0xC1, 0xBF}, 0},
    {"overlong three-byte", {0xE0, 0x80, 0x80}, 0},
    {"overlong three-byte U+07FF", {0xE0, 0x9F, 0xBF}, 0},
    {"U+0800", {0xE0, 0xA0, 0x80}, 1},
    {"U+D7FF", {0xED, 0x9F, 0xBF}, 1},
    {"surrogate U+D800", {0xED, 0xA0, 0x80}, 0},
    {"surrogate U+DFFF", {0xED, 0xBF, 0xBF}, 0},
    {"U+E000", {0xEE, 0x80, 0x80}, 1},
    {"U+FFFF", {0xEF, 0xBF, 0xBF}, 1},
    {"overlong four-byte U+FFFF", {0xF0, 0x8F, 0xBF, 0xBF}, 0},
    {"U+10000", {0xF0, 0x90, 0x80, 0x80}, 1},
    {"U+10FFFF", {0xF4, 0x8F, 0xBF, 0xBF}, 1},
    {"U+110000", {0xF4, 0x90, 0x80, 0x80}, 0},
    {"lead F5", {0xF5, 0x80, 0x80, 0x80}, 0},
    {"lead F7, far above U+10FFFF", {0xF7, 0xBF, 0xBF, 0xBF}, 0},
    {"five-byte lead F8", {0xF8, 0x88, 0x80, 0x80, 0x80}, 0},
    {"FF", {0xFF}, 0},
    {"lone continuation", {0x80}, 0},
    {"stray continuation after a character", {0xC3, 0xA9, 0x80}, 0},
    {"two-byte cut off", {0xC3}, 0},
    {"three-byte cut off", {0xE2, 0x82}, 0},
    {"four-byte cut off", {0xF0, 0x90, 0x80}, 0},
    {"bad continuation", {0xC3, 0x28}, 0},
    {"bad third byte", {0xE2, 0x82, 0x41}, 0},
    {"mixed text", {'h', 0xC3, 0xA9, 'l', 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x8E, 0xB5}, 1},
};

// `check(bytes, n) != 0` for each known answer, on a heap block of exactly
// n bytes (reading past it is caught under ASan), and the length bound.
template <typename Check>
void expect_known_answers(Check check) {
  for (const Utf8Case &c : kUtf8Cases) {
    SCOPED_TRACE(c.what);
    std::vector<char> block(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(c.ok != 0, check(block.data(), block.size()) != 0);
  }
  const char text[] = "\xC3\xA9\xFF";
  EXPECT_TRUE(check(text, 2));   // the bad byte lies beyond n
  EXPECT_FALSE(check(text, 1));  // the sequence is cut by n
  EXPECT_FALSE(check(text, 3));
}

TEST(Utf8Valid, StrictRfc3629Bytes) { expect_known_answers(lvemby_utf8_ok); }

// The fuzz targets judge the library's messages with a check of their own.
TEST(Utf8Valid, FuzzOracleGivesTheKnownAnswers) {
  expect_known_answers([](const char *s, size_t n) { return fuzzcheck::utf8_ok(s, n); });
}

// Every sequence of up to two bytes, and of three (four) bytes over every
// lead from C0 (E0) on and every second byte, the later bytes at the edges
// of their ranges: the library and the oracle, written apart, agree on each.
TEST(Utf8Valid, LibraryAndFuzzOracleAgreeOnShortSequences) {
  const unsigned char edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
  int disagreements = 0;
  auto compare = [&](const unsigned char *b, size_t n) {
    const char *s = (const char *)b;
    if ((lvemby_utf8_ok(s, n) != 0) != fuzzcheck::utf8_ok(s, n) && disagreements++ < 5)
      ADD_FAILURE() << "disagree on " << testing::PrintToString(std::vector<unsigned>(b, b + n));
  };
  unsigned char b[4];
  for (unsigned lead = 0; lead < 256; lead++) {
    b[0] = (unsigned char)lead;
    compare(b, 1);
    for (unsigned second = 0; second < 256; second++) {
      b[1] = (unsigned char)second;
      compare(b, 2);
      for (unsigned char third : edges) {
        if (lead < 0xC0) break;
        b[2] = third;
        compare(b, 3);
        for (unsigned char fourth : edges) {
          if (lead < 0xE0) break;
          b[3] = fourth;
          compare(b, 4);
        }
      }
    }
  }
  EXPECT_EQ(0, disagreements);
}

// ----- item ids -----------------------------------------------------------------------

TEST(ItemIdShape, AcceptsExactlyTheThreeShapes) {
  const std::string hex32 = "0123456789abcdefABCDEF0123456789";
  const std::string guid = "0123abcd-4567-89ab-CDEF-0123456789ab";
  std::string dash_moved = guid;
  std::swap(dash_moved[8], dash_moved[9]);
  std::string guid_with_g = guid;
  guid_with_g[0] = 'g';
  std::string hex32_with_g = hex32;
  hex32_with_g[5] = 'g';
  const struct {
    std::string id;
    int ok;
  } cases[] = {
      {"7", 1},
      {"00042", 1},
      {std::string(20, '9'), 1},
      {std::string(21, '9'), 0},
      {std::string(25, '1'), 0},
      {"12a", 0},
      {" 7", 0},
      {"-1", 0},
      {"+7", 0},
      {hex32, 1},
      {std::string(32, '1'), 1},
      {hex32.substr(1), 0},
      {hex32 + "a", 0},
      {hex32_with_g, 0},
      {guid, 1},
      {dash_moved, 0},
      {guid_with_g, 0},
      {"0123abcd04567089ab0CDEF00123456789ab", 0},
      {std::string(36, 'a'), 0},
      {guid + "0", 0},
      {"0123abcd-4567-89ab-CDEF-0123456789a", 0},
      {"../../etc/passwd", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(c.ok, lvemby_id_ok(c.id.c_str()));
  }
  EXPECT_EQ(0, lvemby_id_ok(nullptr));
  EXPECT_EQ(0, lvemby_id_ok(""));
}

// ----- display names -----------------------------------------------------------------

std::string clean(const char *name, const char *fallback, const std::string &before = "") {
  lvemby_buf b = {};
  if (!before.empty()) {
    EXPECT_EQ(0, lvemby_buf_adds(&b, before.c_str()));
  }
  EXPECT_EQ(0, lvemby_name_clean(&b, name, fallback));
  std::string s = b.p ? std::string(b.p, b.n) : std::string();
  lvemby_buf_free(&b);
  return s;
}

const char kDivisionSlash[] = "\xE2\x88\x95";

TEST(NameClean, UsableNamesAreMadeSafe) {
  const std::string slash = kDivisionSlash;
  const struct {
    const char *name;
    std::string want;
  } cases[] = {
      {"AC/DC", "AC" + slash + "DC"},
      {"../x", ".." + slash + "x"},
      {"/", slash},
      {"a\tb", "a_b"},
      {"a\x7f"
       "b",
       "a_b"},
      {"\x01\x1f\n\r", "____"},
      {"...", "..."},
      {"  spaced  ", "  spaced  "},
      {"a\\b:c*d?e", "a\\b:c*d?e"},
      {"Caf\xC3\xA9 \xF0\x9F\x8E\xB5", "Caf\xC3\xA9 \xF0\x9F\x8E\xB5"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, clean(c.name, "42"));
  }
}

TEST(NameClean, UnusableNamesGiveTheFallbackOrItem) {
  const std::string long_name(1025, 'a');
  const std::string cut_utf8 = std::string(1023, 'a') + "\xC3";
  const struct {
    const char *what;
    const char *name;
    const char *fallback;
    const char *want;
  } cases[] = {
      {"null", nullptr, "42", "42"},
      {"empty", "", "42", "42"},
      {"dot", ".", "42", "42"},
      {"dot dot", "..", "42", "42"},
      {"1025 bytes", long_name.c_str(), "42", "42"},
      {"byte FF", "ab\xFF", "42", "42"},
      {"cut-off sequence", cut_utf8.c_str(), "42", "42"},
      {"surrogate", "\xED\xA0\x80", "42", "42"},
      {"null with null fallback", nullptr, nullptr, "item"},
      {"empty with empty fallback", "", "", "item"},
      {"dot with empty fallback", ".", "", "item"},
      // the fallback is used as it is, never cleaned
      {"fallback not cleaned", nullptr, "a/b\t", "a/b\t"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.want, clean(c.name, c.fallback));
  }
}

TEST(NameClean, LengthLimitIs1024BytesAndNothingIsCut) {
  const std::string exact(1024, 'a');
  EXPECT_EQ(exact, clean(exact.c_str(), "42"));

  // The limit applies to the name, not to the cleaned text, which may grow.
  const std::string slashes(1024, '/');
  std::string grown;
  for (int i = 0; i < 1024; i++) grown += kDivisionSlash;
  EXPECT_EQ(grown, clean(slashes.c_str(), "42"));
}

TEST(NameClean, AppendsAfterWhatTheBufferHolds) {
  EXPECT_EQ(std::string("x:a") + kDivisionSlash + "b", clean("a/b", "42", "x:"));
  EXPECT_EQ("x:42", clean("..", "42", "x:"));
}

// ----- the fuzz targets' secret check -------------------------------------------------

// The fuzz targets call a message a leak when the masking rule finds a
// secret in it: in the text, decoded once or twice, or the start of one at
// its end; a fault here would hide leaks.
TEST(SecretSpelling, FindsEveryMixOfPlainAndEncodedBytes) {
  struct Case {
    const char *what, *text, *secret;
    bool found;
  };
  const Case cases[] = {
      {"plain", "x abcd y", "abcd", true},
      {"encoded upper case", "x%61%62%63%64", "abcd", true},
      {"mixed, lower-case hex", "a%62c%6a!", "abcj", true},
      {"a % of the secret plain", "p%41x", "p%41x", true},
      {"a % of the secret as %25", "p%2541x", "p%41x", true},
      {"a % as %25, then an encoded byte", "p%2541%78", "p%41x", true},
      {"encoded twice", "%2561%2562%2563%2564", "abcd", true},
      {"an HTML reference without \";\" in a percent escape", "%26%2397bcd", "abcd", true},
      {"a JSON escape in an HTML reference", "&#92;u0061bcd", "abcd", true},
      {"encoded three times", "%252561bcd", "abcd", false},
      {"the start of the secret only", "xabc", "abcd", false},
      {"4 bytes of the secret at the end", "xabcd", "abcdef", true},
      {"4 bytes of it inside the text", "xabcd!", "abcdef", false},
      {"an escape cut off at the end", "abc%6", "abcd", false},
      {"4 bytes, then an escape cut off", "abcd%6", "abcdef", true},
      {"no hex digit after the %", "abc%6g", "abcd", false},
      {"a byte that decodes to another", "abc%65", "abcd", false},
      {"the empty secret", "abc", "", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    size_t at = 0, end = 0;
    bool held = fuzzcheck::maskable(c.secret) && fuzzcheck::first_hit(c.text, c.secret, &at, &end);
    EXPECT_EQ(c.found, held);
  }
}

}  // namespace
