// Reading the server's log-in, public information and playback answers, and
// finding the item id in the host's entry documents.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "lvemby_internal.h"

namespace {

// Makes a possibly null text comparable and printable. A null pointer gives null without quotes,
// while a text is quoted, so the text "null" and an empty text both stay distinct from a null
// pointer.
std::string show(const char *s) { return s ? std::string("\"") + s + "\"" : "null"; }

// Stands in for a stale pointer that a parser must overwrite; never freed.
char g_stale[] = "stale";

/* ----- log-in answers ------------------------------------------------------ */

const char kNoTokenOrUser[] = "AuthenticateByName answer has no AccessToken / User.Id";
// A token that is present but holds a forbidden byte gets this message. An empty token or one that
// is not a string counts as missing and gets the message above.
const char kMalformed[] = "AuthenticateByName returned a malformed AccessToken";
// Used for text that does not parse as well as for valid JSON of another kind, such as an array or
// null.
const char kAuthNotObject[] = "AuthenticateByName answered something that is not a JSON object";

// A log-in answer read with stale out-pointers, which must be replaced.
struct AuthRead {
  int rc;
  // Allocated by the parser on success and released by the caller with `free`. Until the parser
  // has written them they point to `g_stale`.
  char *token, *user;
  std::string msg;
};

// Both pointers start out stale, so a parser that returns without setting them shows up as "stale"
// in the comparison instead of passing as null.
AuthRead read_auth(const std::string &body) {
  AuthRead a{0, g_stale, g_stale, ""};
  char msg[256] = {0};
  // `msg` starts out empty, so a message is seen only if the parser wrote one.
  a.rc = lvemby_parse_auth(body.data(), body.size(), &a.token, &a.user, msg, sizeof msg);
  a.msg = msg;
  return a;
}

// `body` gives the token `token` and the user id `user`.
void expect_taken(const std::string &body, const char *token, const char *user) {
  AuthRead a = read_auth(body);
  EXPECT_EQ(a.rc, LVRCH_OK) << body << ": " << a.msg;
  EXPECT_EQ(show(a.token), show(token)) << body;
  EXPECT_EQ(show(a.user), show(user)) << body;
  // If the parser left a pointer alone, the expectation above has failed but the test goes on, and
  // freeing the static array would then be undefined behaviour.
  if (a.token != g_stale) free(a.token);
  if (a.user != g_stale) free(a.user);
}

// `body` is refused with `msg`, both out-pointers cleared.
void expect_refused(const std::string &body, const char *msg) {
  // Nothing is freed here, since a refusal must leave both pointers null and so hand no memory to
  // the caller.
  AuthRead a = read_auth(body);
  EXPECT_EQ(a.rc, LVRCH_E_PROTOCOL) << body;
  EXPECT_EQ(a.msg, msg) << body;
  EXPECT_EQ(a.token, nullptr) << body;
  EXPECT_EQ(a.user, nullptr) << body;
}

// Both arguments are inserted as raw JSON, so a string must bring its own quotes. This lets the
// cases pass numbers, null or arrays in place of the expected types.
std::string auth(const std::string &token_json, const std::string &user_json) {
  return "{\"AccessToken\":" + token_json + ",\"User\":" + user_json + "}";
}

// The cases also fix two less obvious rules. A numeric user id is taken as its digits, 42 becoming
// "42", and of two AccessToken members the first counts, so the malformed second one is ignored.
TEST(ParseAuth, TakesTheTokenAndTheUsersId) {
  std::string long_token;
  // The alphabet holds every permitted byte: 26 + 26 letters, 10 digits and 3 signs make 65. The
  // 4096 characters run through it 63 times and end with one more "a", so no permitted byte is
  // left out and a long token must come back uncut.
  for (int i = 0; i < 4096; i++)
    long_token += "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._"[i % 65];
  struct Taken {
    std::string body;
    // Borrowed pointers: one of them points into `long_token`, which must not change or go away
    // while the cases are in use.
    const char *token, *user;
  } cases[] = {
      {auth("\"tok\"", "{\"Id\":\"7\"}"), "tok", "7"},
      {auth("\"" + long_token + "\"",
            "{\"Name\":\"u\",\"Id\":\"0123456789abcdef0123456789abcdef\"}"),
       long_token.c_str(), "0123456789abcdef0123456789abcdef"},
      {auth("\"a-b.c_D9\"", "{\"Id\":42}"), "a-b.c_D9", "42"},
      {"{\"User\":{\"Id\":\"1\"},\"AccessToken\":\"x\",\"AccessToken\":\"a b\"}", "x", "1"},
  };
  for (const Taken &c : cases) expect_taken(c.body, c.token, c.user);
}

TEST(ParseAuth, RefusesAMissingTokenOrAUserIdThatIsNotAnItemId) {
  // Member names are matched with their case, so "id" and "accesstoken" count as absent. A user id
  // must look like an item id, which rules out "alice", -1 and 1.5. When both parts are bad, the
  // user id decides the message.
  struct Refusal {
    std::string body;
    const char *msg;
  } cases[] = {
      {auth("\"\"", "{\"Id\":\"1\"}"), kNoTokenOrUser},
      // A text holding U+0000 is never read cut at it.
      {auth("\"\\u0000tok\"", "{\"Id\":\"1\"}"), kMalformed},
      {auth("\"abc\\u0000+/\"", "{\"Id\":\"3\"}"), kMalformed},
      {auth("\"tok\\u0000\"", "{\"Id\":\"3\"}"), kMalformed},
      {auth("\"tok\"", "{\"Id\":\"3\\u0000x\"}"), kNoTokenOrUser},
      {auth("5", "{\"Id\":\"1\"}"), kNoTokenOrUser},
      {auth("null", "{\"Id\":\"1\"}"), kNoTokenOrUser},
      {"{\"User\":{\"Id\":\"1\"}}", kNoTokenOrUser},
      {"{\"AccessToken\":\"tok\"}", kNoTokenOrUser},
      {auth("\"tok\"", "\"1\""), kNoTokenOrUser},
      {auth("\"tok\"", "[{\"Id\":\"1\"}]"), kNoTokenOrUser},
      {auth("\"tok\"", "{\"Id\":\"alice\"}"), kNoTokenOrUser},
      {auth("\"tok\"", "{\"Id\":\"\"}"), kNoTokenOrUser},
      {auth("\"tok\"", "{\"Id\":-1}"), kNoTokenOrUser},
      {auth("\"tok\"", "{\"Id\":1.5}"), kNoTokenOrUser},
      {auth("\"tok\"", "{\"id\":\"1\"}"), kNoTokenOrUser},
      {"{\"accesstoken\":\"tok\",\"User\":{\"Id\":\"1\"}}", kNoTokenOrUser},
      // The missing user id is reported before the malformed token.
      {auth("\"a+b\"", "{\"Id\":\"alice\"}"), kNoTokenOrUser},
  };
  for (const Refusal &c : cases) expect_refused(c.body, c.msg);
}

TEST(ParseAuth, RefusesTokensWithBytesOutsideLettersDigitsDashDotUnderscore) {
  const char *tokens[] = {"\"a+b\"",     "\"a/b\"",   "\"ab==\"", "\"a b\"",  "\"caf\xC3\xA9\"",
                          "\"\\u00e9\"", "\"a\\tb\"", "\"a~b\"",  "\"a%2B\"", "\"tok\\u007f\""};
  for (const char *t : tokens) expect_refused(auth(t, "{\"Id\":\"1\"}"), kMalformed);
}

TEST(ParseAuth, RefusesAnswersThatAreNotAnObject) {
  // The third body is a valid object cut off before its closing brace. It must be refused as a
  // whole, although its token could already be read.
  for (const char *body : {"", "not json", "{\"AccessToken\":\"t\"", "[]", "\"tok\"", "null"})
    expect_refused(body, kAuthNotObject);
  char *token = g_stale, *user = g_stale;
  char msg[128] = {0};
  // A null body of length 0 is treated like an empty answer: same code, same message, and both
  // stale pointers cleared.
  EXPECT_EQ(lvemby_parse_auth(nullptr, 0, &token, &user, msg, sizeof msg), LVRCH_E_PROTOCOL);
  EXPECT_STREQ(msg, kAuthNotObject);
  EXPECT_EQ(token, nullptr);
  EXPECT_EQ(user, nullptr);
}

/* ----- public server information ------------------------------------------ */

const char kNotEmby[] = "System/Info/Public has no Id / Version: not an Emby server";
// Takes in the optional texts too: a ServerName holding U+0000 refuses the whole answer, whereas
// one that is merely absent does no harm.
const char kInfoMalformed[] = "System/Info/Public answer holds a malformed text";
const char kInfoNotObject[] = "System/Info/Public answered something that is not a JSON object";

// Id and Version must be non-empty strings. An optional text of the wrong type is dropped, as with
// ProductName 7, but a required one is refused, as with Version 4.8 given as a number. Unlike the
// user id in a log-in answer, a numeric Id is not converted here.
TEST(ParseInfo, RequiresIdAndVersionAndKeepsTheOptionalTexts) {
  struct Case {
    const char *body;
    int rc;
    // A null text means that the field must come back null. In the refused cases this holds for
    // all four, even where the Id itself was good, so no half-filled record is returned.
    const char *id, *name, *version, *product, *msg;
  } cases[] = {
      {"{\"Id\":\"f00d\",\"ServerName\":\"Home\",\"Version\":\"4.8.0\","
       "\"ProductName\":\"Emby Server\"}",
       LVRCH_OK, "f00d", "Home", "4.8.0", "Emby Server", ""},
      {"{\"Id\":\"f00d\",\"Version\":\"4.8.0\"}", LVRCH_OK, "f00d", nullptr, "4.8.0", nullptr, ""},
      {"{\"Id\":\"f00d\",\"Version\":\"4.8.0\",\"ProductName\":7}", LVRCH_OK, "f00d", nullptr,
       "4.8.0", nullptr, ""},
      // A text holding U+0000 is refused, not read cut at it.
      {"{\"Id\":\"f00d\",\"Version\":\"4.8.0\",\"ServerName\":\"\\u0000x\"}", LVRCH_E_PROTOCOL,
       nullptr, nullptr, nullptr, nullptr, kInfoMalformed},
      {"{\"Id\":\"f00d\",\"Version\":\"4.8\",\"ProductName\":\"Emby\\u0000Jellyfin\"}",
       LVRCH_E_PROTOCOL, nullptr, nullptr, nullptr, nullptr, kInfoMalformed},
      {"{\"Id\":\"f\\u0000\",\"Version\":\"4.8\"}", LVRCH_E_PROTOCOL, nullptr, nullptr, nullptr,
       nullptr, kInfoMalformed},
      {"{\"Id\":\"f00d\",\"Version\":\"\"}", LVRCH_E_PROTOCOL, nullptr, nullptr, nullptr, nullptr,
       kNotEmby},
      {"{\"Id\":\"f00d\",\"Version\":\"\\u00004.8\"}", LVRCH_E_PROTOCOL, nullptr, nullptr, nullptr,
       nullptr, kInfoMalformed},
      {"{\"Id\":\"f00d\",\"Version\":4.8}", LVRCH_E_PROTOCOL, nullptr, nullptr, nullptr, nullptr,
       kNotEmby},
      {"{\"Id\":123,\"Version\":\"4.8.0\",\"ServerName\":\"Home\"}", LVRCH_E_PROTOCOL, nullptr,
       nullptr, nullptr, nullptr, kNotEmby},
      {"{\"ServerName\":\"Home\",\"Version\":\"4.8.0\"}", LVRCH_E_PROTOCOL, nullptr, nullptr,
       nullptr, nullptr, kNotEmby},
      {"{\"id\":\"f00d\",\"version\":\"4.8.0\"}", LVRCH_E_PROTOCOL, nullptr, nullptr, nullptr,
       nullptr, kNotEmby},
      {"not json", LVRCH_E_PROTOCOL, nullptr, nullptr, nullptr, nullptr, kInfoNotObject},
      {"[{\"Id\":\"f00d\",\"Version\":\"4.8.0\"}]", LVRCH_E_PROTOCOL, nullptr, nullptr, nullptr,
       nullptr, kInfoNotObject},
      {"", LVRCH_E_PROTOCOL, nullptr, nullptr, nullptr, nullptr, kInfoNotObject},
  };
  for (const Case &c : cases) {
    // All four fields start stale, so the parser has to write each of them, also those the answer
    // does not mention.
    lvemby_info info = {g_stale, g_stale, g_stale, g_stale};
    char msg[256] = {0};
    EXPECT_EQ(lvemby_parse_info(c.body, strlen(c.body), &info, msg, sizeof msg), c.rc) << c.body;
    EXPECT_STREQ(msg, c.msg) << c.body;
    EXPECT_EQ(show(info.id), show(c.id)) << c.body;
    EXPECT_EQ(show(info.name), show(c.name)) << c.body;
    EXPECT_EQ(show(info.version), show(c.version)) << c.body;
    EXPECT_EQ(show(info.product), show(c.product)) << c.body;
    // Releases the texts the parser allocated and must also clear the record, which the next line
    // checks on `id`.
    lvemby_info_free(&info);
    EXPECT_EQ(info.id, nullptr);
  }
  // Only `id` starts stale here, and after the refusal it must be null, so there is nothing to
  // release.
  lvemby_info info = {g_stale, nullptr, nullptr, nullptr};
  char msg[128] = {0};
  EXPECT_EQ(lvemby_parse_info(nullptr, 0, &info, msg, sizeof msg), LVRCH_E_PROTOCOL);
  EXPECT_STREQ(msg, kInfoNotObject);
  EXPECT_EQ(info.id, nullptr);
}

/* ----- playback information ------------------------------------------------ */

TEST(ParsePlayback, SummarisesTheFirstMediaSource) {
  // An absent MediaSources means no sources and is accepted, but one that is present with another
  // type, null included, is refused. Of two such members the first counts, so the text "[]" is
  // refused even with a real array after it.
  const char *no_array = "PlaybackInfo MediaSources is not an array";
  const char *not_object = "PlaybackInfo answered something that is not a JSON object";
  struct Case {
    const char *body;
    int rc;
    // Counts elements of any type: two objects and the number 3 give 3. A refused answer gives 0.
    int sources;
    // -1 stands for an unknown size, while 0 is a real one. Negative numbers and strings give -1,
    // and -0.5 must do so too instead of being cut to 0. The form 1.5e9 is read as 1500000000.
    long long size;
    // Null when the source has no such text. An empty Container and a numeric Id both count as
    // absent and do not refuse the answer.
    const char *container, *source_id, *msg;
  } cases[] = {
      {"{}", LVRCH_OK, 0, -1, nullptr, nullptr, ""},
      {"{\"MediaSources\":[]}", LVRCH_OK, 0, -1, nullptr, nullptr, ""},
      {"{\"MediaSources\":[{\"Size\":10,\"Container\":\"mkv\",\"Id\":\"ms1\"},"
       "{\"Size\":20,\"Container\":\"mp4\",\"Id\":\"ms2\"},3]}",
       LVRCH_OK, 3, 10, "mkv", "ms1", ""},
      {"{\"MediaSources\":[{\"Size\":1.5e9}]}", LVRCH_OK, 1, 1500000000, nullptr, nullptr, ""},
      {"{\"MediaSources\":[{\"Size\":0,\"Id\":7}]}", LVRCH_OK, 1, 0, nullptr, nullptr, ""},
      {"{\"MediaSources\":[{\"Size\":-3,\"Container\":\"\"}]}", LVRCH_OK, 1, -1, nullptr, nullptr,
       ""},
      {"{\"MediaSources\":[{\"Size\":\"5\"}]}", LVRCH_OK, 1, -1, nullptr, nullptr, ""},
      {"{\"MediaSources\":[{\"Size\":-0.5}]}", LVRCH_OK, 1, -1, nullptr, nullptr, ""},
      {"{\"MediaSources\":[{\"size\":5,\"container\":\"mkv\",\"id\":\"x\"}]}", LVRCH_OK, 1, -1,
       nullptr, nullptr, ""},
      {"{\"MediaSources\":[5,{\"Size\":10,\"Container\":\"mkv\",\"Id\":\"ms\"}]}", LVRCH_OK, 2, -1,
       nullptr, nullptr, ""},
      {"{\"MediaSources\":[[{\"Size\":10}]]}", LVRCH_OK, 1, -1, nullptr, nullptr, ""},
      {"{\"MediaSources\":[{\"Size\":9,\"Size\":\"x\",\"Container\":\"ts\"}]}", LVRCH_OK, 1, 9,
       "ts", nullptr, ""},
      // A text holding U+0000 is refused, not read cut at it.
      {"{\"MediaSources\":[{\"Size\":9,\"Container\":\"\\u0000ts\"}]}", LVRCH_E_PROTOCOL, 0, -1,
       nullptr, nullptr, "PlaybackInfo media source is malformed"},
      {"{\"MediaSources\":[{\"Id\":\"ms\\u0000x\"}]}", LVRCH_E_PROTOCOL, 0, -1, nullptr, nullptr,
       "PlaybackInfo media source is malformed"},
      {"{\"MediaSources\":{\"Size\":10}}", LVRCH_E_PROTOCOL, 0, -1, nullptr, nullptr, no_array},
      {"{\"MediaSources\":null}", LVRCH_E_PROTOCOL, 0, -1, nullptr, nullptr, no_array},
      {"{\"MediaSources\":\"[]\",\"MediaSources\":[]}", LVRCH_E_PROTOCOL, 0, -1, nullptr, nullptr,
       no_array},
      {"not json", LVRCH_E_PROTOCOL, 0, -1, nullptr, nullptr, not_object},
      {"[{\"Size\":10}]", LVRCH_E_PROTOCOL, 0, -1, nullptr, nullptr, not_object},
      {"", LVRCH_E_PROTOCOL, 0, -1, nullptr, nullptr, not_object},
  };
  for (const Case &c : cases) {
    // The numbers start at 9, which no case expects, and the texts start stale, so a field the
    // parser skipped is noticed.
    lvemby_playback p = {9, 9, g_stale, g_stale};
    char msg[256] = {0};
    EXPECT_EQ(lvemby_parse_playback(c.body, strlen(c.body), &p, msg, sizeof msg), c.rc) << c.body;
    EXPECT_STREQ(msg, c.msg) << c.body;
    EXPECT_EQ(p.sources, c.sources) << c.body;
    EXPECT_EQ(p.size, c.size) << c.body;
    EXPECT_EQ(show(p.container), show(c.container)) << c.body;
    EXPECT_EQ(show(p.source_id), show(c.source_id)) << c.body;
    // Freeing resets the size to 0, whereas a refused or unknown answer leaves it at -1, so a
    // freed record does not read as an unknown size.
    lvemby_playback_free(&p);
    EXPECT_EQ(p.sources, 0);
    EXPECT_EQ(p.size, 0);
  }
  lvemby_playback p = {9, 9, g_stale, g_stale};
  char msg[128] = {0};
  EXPECT_EQ(lvemby_parse_playback(nullptr, 0, &p, msg, sizeof msg), LVRCH_E_PROTOCOL);
  EXPECT_STREQ(msg, not_object);
  EXPECT_EQ(p.sources, 0);
  // Even without a body the record is filled in as for any refusal, so a caller finds the unknown
  // size and not the 9 set above.
  EXPECT_EQ(p.size, -1);
  EXPECT_EQ(p.container, nullptr);
}

/* ----- entry documents ------------------------------------------------------ */

TEST(EntryId, TakesTheFirstUsableIdOfTheKnownKeysOrABareString) {
  // The dashed form with letters of both cases is accepted and must come back unchanged, without
  // folding the case or removing the dashes.
  const char *guid = "0123abcd-4567-89ab-CDEF-0123456789ab";
  struct Case {
    std::string entry;
    const char *id;
  } cases[] = {
      {"{\"id\":\"123\",\"path\":\"456\"}", "123"},
      {"{\"id\":42}", "42"},
      {"{\"id\":\"abc\",\"Key\":\"456\"}", "456"},
      {"{\"backend_id\":5}", "5"},
      {"{\"path\":\"123\"}", "123"},
      {"{\"id\":\"abc\",\"path\":\"abc\",\"Key\":\"abc\",\"key\":\"77\"}", "77"},
      {"{\"backend_id\":\"1\",\"key\":\"2\",\"Key\":\"3\",\"path\":\"4\",\"id\":\"5\"}", "5"},
      {"{\"backend_id\":\"1\",\"key\":\"2\",\"Key\":\"3\",\"path\":\"4\"}", "4"},
      {"{\"backend_id\":\"1\",\"key\":\"2\",\"Key\":\"3\"}", "3"},
      {"{\"backend_id\":\"1\",\"key\":\"2\"}", "2"},
      {"{\"name\":\"x\",\"id\":\"" + std::string(guid) + "\"}", guid},
      {"{\"id\":\"12\\u0000x\",\"path\":\"34\"}", "34"},
      {"\"123\"", "123"},
      {"\"" + std::string(guid) + "\"", guid},
  };
  for (const Case &c : cases) {
    char *id = g_stale;
    char msg[256] = {0};
    EXPECT_EQ(lvemby_entry_id(c.entry.c_str(), &id, msg, sizeof msg), LVRCH_OK) << c.entry;
    EXPECT_EQ(show(id), show(c.id)) << c.entry;
    // Skips the static array, which is still in place if the parser failed to set `id`.
    if (id != g_stale) free(id);
  }
}

// A number is accepted under a key but not as the whole document: {"id":42} gives an id, a bare
// 123 does not. A path must be an id in full, so nothing is cut out of "/library/123", and text
// after the closing brace spoils an otherwise good entry.
TEST(EntryId, ReportsAnEntryWithoutAnItemIdAsNotFound) {
  const char *entries[] = {
      "123",
      "{\"path\":\"/library/123\"}",
      "{\"path\":\"123/456\"}",
      "{\"ID\":\"5\",\"Id\":\"5\",\"KEY\":\"5\"}",
      "{\"id\":\"abc\",\"backend_id\":-5}",
      "{\"id\":1.5,\"path\":true,\"Key\":null,\"key\":[\"5\"],\"backend_id\":{\"id\":\"5\"}}",
      "{\"id\":\"\"}",
      "{\"id\":\"12\\u0000x\"}",
      "{\"id\":\"12\\u0000\"}",
      "\"12\\u0000\"",
      "{}",
      "\"abc\"",
      "\"\"",
      "[\"123\"]",
      "null",
      "true",
      "{id:1}",
      "",
      "{\"id\":\"1\"} trailing",
  };
  for (const char *entry : entries) {
    char *id = g_stale;
    char msg[256] = {0};
    EXPECT_EQ(lvemby_entry_id(entry, &id, msg, sizeof msg), LVRCH_E_NOTFOUND) << entry;
    // Text that is not JSON gets the same code and message as a well-formed entry without an id,
    // so callers cannot tell the two apart.
    EXPECT_STREQ(msg, "entry has no Emby item id (\"id\", \"path\" or \"Key\")") << entry;
    EXPECT_EQ(id, nullptr) << entry;
  }
  char *id = g_stale;
  char msg[64] = {0};
  // A null entry shares the code with the others but has a message of its own, unlike an empty
  // text, which counts as an entry without an id.
  EXPECT_EQ(lvemby_entry_id(nullptr, &id, msg, sizeof msg), LVRCH_E_NOTFOUND);
  EXPECT_STREQ(msg, "entry is NULL");
  EXPECT_EQ(id, nullptr);
}

// Messages are cut to the caller's buffer and never overrun it.
TEST(AnswerMessages, AreCutToTheMessageBuffer) {
  // Longer than the size of 8 passed below, so the bytes from index 8 on act as a guard that must
  // keep its "x".
  char msg[12];
  memset(msg, 'x', sizeof msg);
  char *token, *user;
  EXPECT_EQ(lvemby_parse_auth("[]", 2, &token, &user, msg, 8), LVRCH_E_PROTOCOL);
  // Seven characters and the terminating zero fill the 8 bytes exactly, so the cut message is
  // still a terminated string.
  EXPECT_STREQ(msg, "Authent");
  EXPECT_EQ(msg[8], 'x');

  char *id = g_stale;
  // With a size of 0 there is no room even for the terminator. The return code and the cleared
  // `id` must not depend on whether the message could be stored.
  EXPECT_EQ(lvemby_entry_id("{}", &id, msg, 0), LVRCH_E_NOTFOUND);
  EXPECT_EQ(id, nullptr);
}

}  // namespace
