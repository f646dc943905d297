// The growable buffer and its encoders: the growth rule, formatted appends,
// the JSON string literal, the query parameter and the percent-encoder.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "lvemby_internal.h"

namespace {

// Takes the length from n instead of searching for a NUL, so bytes after an embedded NUL take part
// in the comparisons too.
std::string text_of(const lvemby_buf &b) { return std::string(b.p, b.n); }

// True when `cap` is 256 times a power of two.
bool is_growth_size(size_t cap) {
  // Zero has to be ruled out here: 0 % 256 is 0, and a k of 0 would pass the bit test below.
  if (cap < 256 || cap % 256) return false;
  size_t k = cap / 256;
  // Clearing the lowest set bit leaves nothing only for a power of two: 1024 gives k = 4 and 4 & 3
  // is 0, while 768 gives k = 3 and 3 & 2 is 2, so it is rejected.
  return (k & (k - 1)) == 0;
}

// ----- growth rule ----------------------------------------------------------

struct GrowthCase {
  const char *what;
  size_t before;  // bytes appended first (0: the buffer stays zero)
  size_t add;     // bytes appended next
  size_t cap;     // capacity expected afterwards
};

// The expected capacity is the smallest 256 times a power of two that holds before + add + 1
// bytes. The last case needs 10 + 5000 + 1 = 5011, which 4096 cannot hold, so a single append goes
// from 256 to 8192.
TEST(BufferGrowth, CapacityFollowsTheNeededBytesIncludingTheNul) {
  const GrowthCase cases[] = {
      {"nothing to a zero buffer still allocates", 0, 0, 256},
      {"255 bytes and the NUL fill 256", 0, 255, 256},
      {"256 bytes need 257", 0, 256, 512},
      {"one byte more on a full 256 block", 255, 1, 512},
      {"nothing more on a full 256 block", 255, 0, 256},
      {"1023 bytes and the NUL fill 1024", 0, 1023, 1024},
      {"1024 bytes need 2048", 0, 1024, 2048},
      {"a big jump doubles several times at once", 10, 5000, 8192},
  };
  for (const GrowthCase &c : cases) {
    SCOPED_TRACE(c.what);
    lvemby_buf b = {};
    std::string first(c.before, 'a');
    std::string second(c.add, 'b');
    // Skipped for 0 so that the append under test meets a buffer with a null pointer and no
    // capacity; even an empty append would already have allocated 256 bytes.
    if (c.before) {
      ASSERT_EQ(0, lvemby_buf_add(&b, first.data(), first.size()));
    }
    ASSERT_EQ(0, lvemby_buf_add(&b, second.data(), second.size()));
    ASSERT_NE(nullptr, b.p);
    EXPECT_EQ(c.cap, b.cap);
    EXPECT_EQ(c.before + c.add, b.n);
    EXPECT_EQ('\0', b.p[b.n]);
    // Growing keeps what was there before.
    EXPECT_EQ(first + second, text_of(b));
    lvemby_buf_free(&b);
  }
}

// Pieces run from 0 to 36 bytes and add up to 5334, so the buffer passes through every size from
// 256 to 8192. The first piece is empty, yet the capacity check already holds after it, because an
// empty append allocates.
TEST(BufferGrowth, ManySmallAppendsKeepTheInvariants) {
  lvemby_buf b = {};
  std::string expected;
  for (size_t i = 0; i < 300; i++) {
    std::string piece(i % 37, (char)('a' + i % 26));
    ASSERT_EQ(0, lvemby_buf_add(&b, piece.data(), piece.size()));
    expected += piece;
    ASSERT_TRUE(is_growth_size(b.cap)) << b.cap;
    // Strictly less, since the NUL takes one more byte; this also keeps the read of p[n] below
    // inside the block.
    ASSERT_LT(b.n, b.cap);
    ASSERT_EQ('\0', b.p[b.n]);
  }
  EXPECT_EQ(expected, text_of(b));
  lvemby_buf_free(&b);
}

TEST(BufferGrowth, NullSourceWithZeroCountIsAnEmptyAppend) {
  lvemby_buf b = {};
  ASSERT_EQ(0, lvemby_buf_add(&b, nullptr, 0));
  EXPECT_EQ(0u, b.n);
  // The text must be a real empty string: EXPECT_STREQ treats a null pointer as different from "".
  EXPECT_STREQ("", b.p);
  lvemby_buf_free(&b);
}

TEST(BufferGrowth, FreeZeroesTheBufferAndItCanBeUsedAgain) {
  lvemby_buf b = {};
  // 600 bytes push the capacity to 1024, so the 256 expected after reuse shows that growth starts
  // over and no old size is carried along.
  std::string big(600, 'x');
  ASSERT_EQ(0, lvemby_buf_adds(&b, big.c_str()));
  lvemby_buf_free(&b);
  EXPECT_EQ(nullptr, b.p);
  EXPECT_EQ(0u, b.n);
  EXPECT_EQ(0u, b.cap);

  ASSERT_EQ(0, lvemby_buf_adds(&b, "xy"));
  EXPECT_STREQ("xy", b.p);
  EXPECT_EQ(256u, b.cap);
  lvemby_buf_free(&b);
  lvemby_buf_free(&b);  // a zero buffer may be freed again
  EXPECT_EQ(nullptr, b.p);
}

TEST(BufferGrowth, AppendedBytesMayHoldNul) {
  lvemby_buf b = {};
  // The count is passed by hand because a strlen of this literal would stop at 1.
  ASSERT_EQ(0, lvemby_buf_add(&b, "a\0b", 3));
  EXPECT_EQ(3u, b.n);
  EXPECT_EQ(std::string("a\0b", 3), text_of(b));
  EXPECT_EQ('\0', b.p[3]);
  lvemby_buf_free(&b);
}

// ----- formatted appends ---------------------------------------------------

TEST(BufferFormat, AppendsTheWholeTextOnBothSidesOfTheStackArea) {
  // 511 characters still fit the first pass; 512 and more take the second.
  for (size_t len : {0u, 1u, 511u, 512u, 513u, 5000u}) {
    SCOPED_TRACE(len);
    lvemby_buf b = {};
    // Starts the formatted text at offset 1, so an append that overwrote the contents or
    // miscounted n would show up.
    ASSERT_EQ(0, lvemby_buf_adds(&b, "<"));
    std::string arg(len, 'q');
    ASSERT_EQ(0, lvemby_buf_addf(&b, "%s>", arg.c_str()));
    EXPECT_EQ("<" + arg + ">", text_of(b));
    EXPECT_EQ('\0', b.p[b.n]);
    lvemby_buf_free(&b);
  }
}

// The result has 20 + 1 + 600 + 1 + 2 = 624 characters, too long for the first pass. The arguments
// on both sides of the padding show that the second pass reads the list from its beginning again,
// since a list already used up would give wrong values.
TEST(BufferFormat, LongResultFormatsEveryArgumentTheSecondTime) {
  lvemby_buf b = {};
  std::string pad(600, '-');
  // The smallest long long is written as a subtraction because 9223372036854775808 alone does not
  // fit the type.
  ASSERT_EQ(0, lvemby_buf_addf(&b, "%lld|%s|%d", -9223372036854775807LL - 1, pad.c_str(), 42));
  EXPECT_EQ("-9223372036854775808|" + pad + "|42", text_of(b));
  lvemby_buf_free(&b);
}

TEST(BufferFormat, DecimalAppendMatchesPrintf) {
  // The smallest value has no positive counterpart in long long, so a conversion that simply
  // negated it would overflow.
  const long long values[] = {
      0, 7, -1, 500, 1234567890123LL, 9223372036854775807LL, -9223372036854775807LL - 1};
  for (long long v : values) {
    lvemby_buf b = {};
    ASSERT_EQ(0, lvemby_buf_ll(&b, v));
    EXPECT_EQ(std::to_string(v), text_of(b));
    lvemby_buf_free(&b);
  }
}

// ----- JSON string literal -------------------------------------------------

struct JsonCase {
  std::string in;
  std::string out;
};

TEST(BufferJsonString, EscapesByTheTable) {
  // Bytes from 0x80 up pass through unchanged, even a lone \xff that is not valid UTF-8. The
  // literal after "ab\x01" is split because a hex escape takes every hex digit that follows, and
  // "cd" would become part of it.
  const JsonCase cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r", "\"\\n\\t\\r\""},
      // Other control bytes, backspace and form feed included, and DEL take
      // the six-character form with lower-case digits.
      {"\x01", "\"\\u0001\""},
      {"\x08", "\"\\u0008\""},
      {"\x0c", "\"\\u000c\""},
      {"\x1f", "\"\\u001f\""},
      {"\x7f", "\"\\u007f\""},
      {"a/b", "\"a/b\""},
      {" ~", "\" ~\""},
      {"\xc3\xa9", "\"\xc3\xa9\""},
      {"\xff", "\"\xff\""},
      {"\x80", "\"\x80\""},
      // Runs of plain bytes on both sides of escapes survive whole.
      {"ab\x01"
       "cd\"ef\\",
       "\"ab\\u0001cd\\\"ef\\\\\""},
      {"\x1e\x1f", "\"\\u001e\\u001f\""},
  };
  for (const JsonCase &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    lvemby_buf b = {};
    ASSERT_EQ(0, lvemby_buf_json_str(&b, c.in.c_str()));
    EXPECT_EQ(c.out, text_of(b));
    lvemby_buf_free(&b);
  }
}

// The encoder appends after what is there and adds no separators; brackets and commas are the
// caller's.
TEST(BufferJsonString, NullIsTheJsonNullWithoutQuotes) {
  lvemby_buf b = {};
  ASSERT_EQ(0, lvemby_buf_adds(&b, "["));
  ASSERT_EQ(0, lvemby_buf_json_str(&b, nullptr));
  ASSERT_EQ(0, lvemby_buf_adds(&b, ","));
  ASSERT_EQ(0, lvemby_buf_json_str(&b, "x"));
  EXPECT_EQ("[null,\"x\"", text_of(b));
  lvemby_buf_free(&b);
}

// Each 3-byte piece becomes 4 bytes, so 1200 bytes of input give 400 * 4 + 2 = 1602 of output, and
// with the NUL the buffer has to reach 2048.
TEST(BufferJsonString, LongTextWithEscapesGrowsTheBuffer) {
  std::string in, out = "\"";
  for (int i = 0; i < 400; i++) {
    in += "ab\"";
    out += "ab\\\"";
  }
  out += "\"";
  lvemby_buf b = {};
  ASSERT_EQ(0, lvemby_buf_json_str(&b, in.c_str()));
  EXPECT_EQ(out, text_of(b));
  lvemby_buf_free(&b);
}

// ----- query parameters ----------------------------------------------------

struct QueryCase {
  const char *start;  // buffer contents before, or NULL for a zero buffer
  const char *key;
  const char *val;
  const char *result;
};

TEST(BufferQuery, SeparatorKeyAndEncodedValue) {
  // Only the value is encoded: the key "a b" keeps its space. A null value and an empty one both
  // leave the bare "key=".
  const QueryCase cases[] = {
      {nullptr, "UserId", "u1", "?UserId=u1"},
      {"", "UserId", "u1", "?UserId=u1"},
      {"/Items", "Ids", "a b", "/Items?Ids=a%20b"},
      {"/Items?Ids=a%20b", "Fields", "ParentId,Size", "/Items?Ids=a%20b&Fields=ParentId%2CSize"},
      {nullptr, "key", nullptr, "?key="},
      {nullptr, "key", "", "?key="},
      {nullptr, "a b", "x", "?a b=x"},
      // Any "?" in the contents counts, wherever it is; "&" alone does not.
      {"?", "k", "v", "?&k=v"},
      {"x?y#z", "k", "v", "x?y#z&k=v"},
      {"a&b", "k", "v", "a&b?k=v"},
  };
  for (const QueryCase &c : cases) {
    // A std::string cannot be built from a null pointer, so the zero buffer gets a label of its
    // own.
    SCOPED_TRACE(std::string(c.start ? c.start : "(zero)") + " + " + c.key);
    lvemby_buf b = {};
    // An empty start still goes through the append, which allocates; that tells a search of an
    // empty text apart from one with no text at all.
    if (c.start) {
      ASSERT_EQ(0, lvemby_buf_adds(&b, c.start));
    }
    ASSERT_EQ(0, lvemby_buf_query(&b, c.key, c.val));
    EXPECT_EQ(c.result, text_of(b));
    lvemby_buf_free(&b);
  }
}

TEST(BufferQuery, ChainedParametersGetOneQuestionMark) {
  lvemby_buf b = {};
  ASSERT_EQ(0, lvemby_buf_adds(&b, "http://nas:8096/Items"));
  ASSERT_EQ(0, lvemby_buf_query(&b, "ParentId", "12"));
  ASSERT_EQ(0, lvemby_buf_query(&b, "StartIndex", "0"));
  // Encoding "&" and "=" keeps this value a single parameter; left plain, it would read as two.
  ASSERT_EQ(0, lvemby_buf_query(&b, "api_key", "k&y=1"));
  EXPECT_EQ("http://nas:8096/Items?ParentId=12&StartIndex=0&api_key=k%26y%3D1", text_of(b));
  lvemby_buf_free(&b);
}

struct EncodeCase {
  std::string in;
  std::string out;
};

TEST(PercentEncode, KeepsOnlyUnreservedBytes) {
  // Multi-byte characters are encoded byte by byte, with upper-case hex digits, and a space
  // becomes %20, not "+".
  const EncodeCase cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a+b/c~d_e.f-g", "a%2Bb%2Fc~d_e.f-g"},
      {"\xc3\xa9", "%C3%A9"},
      {" ", "%20"},
      {"%", "%25"},
      {"?&=#", "%3F%26%3D%23"},
      {"\x01\x1f\x7f", "%01%1F%7F"},
      {"\x80\xff", "%80%FF"},
      {"!*'()", "%21%2A%27%28%29"},
  };
  for (const EncodeCase &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    // The result is a block of its own that the caller frees, also for an empty text.
    char *enc = corvane_percent_encode(c.in.c_str());
    ASSERT_NE(nullptr, enc);
    EXPECT_EQ(c.out, enc);
    free(enc);
  }
}

// Where size_t has 32 bits (32-bit ARM), (SIZE_MAX / 3) + 1 spaces encode to
// more bytes than size_t counts: the encoder must refuse the text instead of
// sizing its block from a wrapped count and writing past it.
TEST(PercentEncode, TextWhoseEncodingOutgrowsSizeTIsRefused) {
  if (sizeof(size_t) > 4) GTEST_SKIP() << "a 64-bit size_t cannot be outgrown";
  // With 32 bits this is 1431655766. Three bytes for each space make 4294967298, which wraps to 2.
  size_t n = SIZE_MAX / 3 + 1;
  char *text = (char *)malloc(n + 1);
  ASSERT_NE(nullptr, text) << "no room for the " << n << "-byte text";
  memset(text, ' ', n);
  text[n] = '\0';
  char *enc = corvane_percent_encode(text);
  EXPECT_EQ(nullptr, enc);
  // Harmless when the text was refused, as free accepts a null pointer.
  free(enc);
  free(text);
}

// ----- string copies -------------------------------------------------------

TEST(StringCopy, NullGivesNull) {
  EXPECT_EQ(nullptr, lvemby_strndup(nullptr, 0));
  // A null source wins over the count: no block is made and nothing is read.
  EXPECT_EQ(nullptr, lvemby_strndup(nullptr, 5));
  EXPECT_EQ(nullptr, lvemby_strdup(nullptr));
}

TEST(StringCopy, CopiesExactlyTheCountedBytes) {
  struct {
    const char *s;
    size_t n;
    std::string want;
  } cases[] = {
      {"abcdef", 3, "abc"},
      {"abcdef", 0, ""},
      {"abcdef", 6, "abcdef"},
      // No search for a NUL: the counted bytes are copied whatever they are.
      {"a\0b", 3, std::string("a\0b", 3)},
  };
  for (const auto &c : cases) {
    char *p = lvemby_strndup(c.s, c.n);
    ASSERT_NE(nullptr, p);
    // Built with the count because the copy may hold a NUL in the middle.
    EXPECT_EQ(c.want, std::string(p, c.n));
    EXPECT_EQ('\0', p[c.n]);
    free(p);
  }
}

TEST(StringCopy, DuplicateIsANewBlock) {
  const char src[] = "xyz";
  char *p = lvemby_strdup(src);
  ASSERT_NE(nullptr, p);
  // Compares the addresses; the contents are compared on the next line.
  EXPECT_NE(src, p);
  EXPECT_STREQ("xyz", p);
  free(p);
  char *e = lvemby_strdup("");
  ASSERT_NE(nullptr, e);
  EXPECT_STREQ("", e);
  free(e);
}

}  // namespace
