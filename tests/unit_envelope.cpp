// The result envelope in which every handler entry ends: the output-buffer
// contract of finish(), the scrubbing of secrets from failure messages, and
// the per-thread result and error slots.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include <yyjson.h>

#include "lvemby_internal.h"
#include "support.h"

namespace {

const char kSentinel = 'Z';

// An output area pre-filled with a sentinel, so that any byte the library
// writes beyond what the contract allows shows up.
struct Out {
  std::vector<char> bytes;
  explicit Out(size_t n) : bytes(n, kSentinel) {}
  char *data() { return bytes.data(); }
  // Index of the first byte at or after `at` that was written, or the size
  // when none was.
  size_t first_written_from(size_t at) const {
    for (size_t i = at; i < bytes.size(); i++)
      if (bytes[i] != kSentinel) return i;
    return bytes.size();
  }
};

// A result buffer holding `json`.
struct Result {
  lvemby_buf b = {};
  explicit Result(const std::string &json) { EXPECT_EQ(0, lvemby_buf_adds(&b, json.c_str())); }
  ~Result() { lvemby_buf_free(&b); }
};

// A 768-byte message buffer holding `text`, as the handler entries own one.
struct Msg {
  char m[768] = {0};
  explicit Msg(const std::string &text) { snprintf(m, sizeof m, "%s", text.c_str()); }
};

// Settings that hold only the two secrets that scrubbing reads.
struct Secrets {
  std::string password, apikey;
  lvemby_cfg cfg = {};
  Secrets(const std::string &pw, const char *key) : password(pw), apikey(key ? key : "") {
    cfg.password = password.data();
    cfg.apikey = key ? apikey.data() : nullptr;
  }
};

// Leaves texts in both slots that no operation writes, so that a test sees
// each one replaced, even by "output buffer too small" (which the exports'
// support::dirty_slots leaves behind).
void stale_slots() { lvemby_publish(LVRCH_E_NETWORK, "stale error", "{\"stale\":1}"); }

// True when `text` is one JSON object by a strict reader.
bool is_json_object(const std::string &text) {
  yyjson_doc *doc = yyjson_read(text.data(), text.size(), 0);
  bool ok = yyjson_is_obj(yyjson_doc_get_root(doc));
  yyjson_doc_free(doc);
  return ok;
}

std::string repeat(const std::string &s, int n) {
  std::string r;
  while (n-- > 0) r += s;
  return r;
}

// ----- cut messages ---------------------------------------------------------

// A message cut to its byte limit ends on a character boundary, whatever the
// width of the characters and the size of the area.
TEST(CutMessages, EndOnACharacterBoundary) {
  const char *const widths[] = {"a", "\xC3\xA9", "\xE2\x88\x95", "\xF0\x9F\x8E\xAC"};
  for (const char *w : widths) {
    const std::string text = "x" + repeat(w, 40);
    for (size_t n = 1; n <= 24; n++) {
      SCOPED_TRACE(std::string(w) + " into " + std::to_string(n));
      std::vector<char> msg(n, 'Z');
      lvemby_msgf(msg.data(), n, "%s", text.c_str());
      std::string got = msg.data();
      EXPECT_EQ(text.substr(0, got.size()), got);
      EXPECT_TRUE(lvemby_utf8_ok(got.data(), got.size()));
      EXPECT_LT(n - 1 - got.size(), strlen(w));
      std::vector<char> red(n, 'Z');
      lvemby_redact_into(("http://nas/" + text).c_str(), red.data(), n);
      EXPECT_TRUE(lvemby_utf8_ok(red.data(), strlen(red.data())));
      EXPECT_LT(n - 1 - strlen(red.data()), strlen(w));
    }
  }
  // A text that fits is written whole, bytes that are no UTF-8 included.
  char small[8];
  lvemby_msgf(small, sizeof small, "%s", "ab\xC3");
  EXPECT_STREQ("ab\xC3", small);
}

// A base URL path of 300 "é" is quoted (redacted, cut) in the message for a
// 503; the envelope stays valid JSON.
TEST(CutMessages, LongNonAsciiBaseGivesAValidEnvelope) {
  support::FakeServer fake;
  const std::string path = repeat("\xC3\xA9", 300);
  const std::string encoded = "http://nas:8096/" + repeat("%C3%A9", 300);
  fake.get(support::info_url(encoded), 503, "busy");
  const std::string settings = support::key_settings("http://nas:8096/" + path, "k3yVal99");
  support::Answer a = support::validate(settings);
  EXPECT_EQ(LVRCH_E_NETWORK, a.rc) << a.error;
  EXPECT_EQ(1, fake.calls("GET", support::info_url(encoded)));
  EXPECT_TRUE(is_json_object(a.json)) << a.json;
  EXPECT_TRUE(lvemby_utf8_ok(a.error.data(), a.error.size()));
}

// ----- success ------------------------------------------------------------

TEST(FinishSuccess, DeliversWholeOrOnlyTheFirstNul) {
  const std::string json = "{\"items\":[{\"id\":\"1\"}]}";
  const int L = (int)json.size();
  struct {
    int cap;
    int rc;
  } cases[] = {
      {L + 1, LVRCH_OK},
      {L + 5, LVRCH_OK},
      {L, LVRCH_E_BUFFER},
      {1, LVRCH_E_BUFFER},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.cap);
    stale_slots();
    Result ok(json);
    Msg msg("");
    Out out((size_t)L + 8);
    EXPECT_EQ(c.rc, finish(LVRCH_OK, &ok.b, msg.m, nullptr, nullptr, out.data(), c.cap));
    if (c.rc == LVRCH_OK) {
      EXPECT_STREQ(json.c_str(), out.data());
      EXPECT_EQ(out.bytes.size(), out.first_written_from((size_t)L + 1));
      EXPECT_STREQ("", lvemby_last_error());
    } else {
      EXPECT_EQ('\0', out.bytes[0]);
      EXPECT_EQ(out.bytes.size(), out.first_written_from(1)) << "a cut text was written";
      EXPECT_STREQ("output buffer too small", lvemby_last_error());
    }
    // The full result is kept either way.
    EXPECT_EQ(json, lvemby_result_json());
  }
}

TEST(FinishSuccess, AbsentBufferWritesNothingAndKeepsTheResult) {
  const std::string json = "{\"FullUrl\":\"http://nas:8096\"}";
  struct {
    const char *what;
    bool null_out;
    int cap;
  } cases[] = {
      {"null out", true, 64},
      {"cap 0", false, 0},
      {"negative cap", false, -1},
      {"very negative cap", false, -2147483647 - 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    stale_slots();
    Result ok(json);
    Msg msg("");
    Out out(64);
    char *where = c.null_out ? nullptr : out.data();
    EXPECT_EQ(LVRCH_E_BUFFER, finish(LVRCH_OK, &ok.b, msg.m, nullptr, nullptr, where, c.cap));
    EXPECT_EQ(out.bytes.size(), out.first_written_from(0));
    EXPECT_EQ(json, lvemby_result_json());
    EXPECT_STREQ("output buffer too small", lvemby_last_error());
  }
}

TEST(FinishSuccess, NothingBuiltDeliversAnEmptyObject) {
  stale_slots();
  lvemby_buf none = {};
  Msg msg("");
  Out exact(3);
  EXPECT_EQ(LVRCH_OK, finish(LVRCH_OK, &none, msg.m, nullptr, nullptr, exact.data(), 3));
  EXPECT_STREQ("{}", exact.data());
  EXPECT_STREQ("{}", lvemby_result_json());
  EXPECT_STREQ("", lvemby_last_error());

  Out short_by_one(3);
  EXPECT_EQ(LVRCH_E_BUFFER,
            finish(LVRCH_OK, &none, msg.m, nullptr, nullptr, short_by_one.data(), 2));
  EXPECT_EQ('\0', short_by_one.bytes[0]);
  EXPECT_STREQ("{}", lvemby_result_json());
}

// ----- failure ------------------------------------------------------------

TEST(FinishFailure, EnvelopeFitsOrOnlyTheFirstNulAndTheCodeStays) {
  const std::string envelope = "{\"error\":\"no transport\"}";
  const int L = (int)envelope.size();
  struct {
    int rc;
    int cap;
    bool delivered;
  } cases[] = {
      {LVRCH_E_NETWORK, L + 1, true},  {LVRCH_E_NETWORK, L, false},      {LVRCH_E_AUTH, 1, false},
      {LVRCH_E_CONFIG, L + 100, true}, {LVRCH_E_PROTOCOL, L - 1, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "rc " << c.rc << " cap " << c.cap);
    stale_slots();
    Result partial("{\"half\":");  // a failed operation's leftovers are not delivered
    Msg msg("no transport");
    Out out((size_t)L + 100);
    EXPECT_EQ(c.rc, finish(c.rc, &partial.b, msg.m, nullptr, nullptr, out.data(), c.cap));
    if (c.delivered) {
      EXPECT_EQ(envelope, out.data());
      EXPECT_EQ(out.bytes.size(), out.first_written_from((size_t)L + 1));
    } else {
      EXPECT_EQ('\0', out.bytes[0]);
      EXPECT_EQ(out.bytes.size(), out.first_written_from(1));
    }
    EXPECT_STREQ("", lvemby_result_json());
    EXPECT_STREQ("no transport", lvemby_last_error());
  }
}

TEST(FinishFailure, AbsentBufferWritesNothing) {
  struct {
    bool null_out;
    int cap;
  } cases[] = {{true, 100}, {false, 0}, {false, -1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << (c.null_out ? "null out" : "out") << ", cap " << c.cap);
    Msg msg("boom");
    Out out(100);
    char *where = c.null_out ? nullptr : out.data();
    EXPECT_EQ(LVRCH_E_NETWORK,
              finish(LVRCH_E_NETWORK, nullptr, msg.m, nullptr, nullptr, where, c.cap));
    EXPECT_EQ(out.bytes.size(), out.first_written_from(0));
    EXPECT_STREQ("boom", lvemby_last_error());
    EXPECT_STREQ("", lvemby_result_json());
  }
}

TEST(FinishFailure, MessageIsEscapedInTheEnvelopeAndRawInTheSlot) {
  const char raw[] = "bad \"FullUrl\" C:\\dir\nsecond line\ttab";
  Msg msg(raw);
  Out out(256);
  EXPECT_EQ(LVRCH_E_CONFIG,
            finish(LVRCH_E_CONFIG, nullptr, msg.m, nullptr, nullptr, out.data(), 256));
  EXPECT_STREQ("{\"error\":\"bad \\\"FullUrl\\\" C:\\\\dir\\nsecond line\\ttab\"}", out.data());
  EXPECT_STREQ(raw, lvemby_last_error());
}

TEST(FinishFailure, SecretsAreMaskedInTheEnvelopeTheSlotAndTheMessage) {
  Secrets s("hunter22", "apikey99");
  Msg msg("login of bob with hunter22 failed (hunter22); key apikey99; token tok-5678");
  Out out(512);
  EXPECT_EQ(LVRCH_E_AUTH,
            finish(LVRCH_E_AUTH, nullptr, msg.m, &s.cfg, "tok-5678", out.data(), 512));
  const char *scrubbed = "login of bob with *** failed (***); key ***; token ***";
  EXPECT_EQ(std::string("{\"error\":\"") + scrubbed + "\"}", out.data());
  EXPECT_STREQ(scrubbed, lvemby_last_error());
  EXPECT_STREQ(scrubbed, msg.m);  // scrubbed in place
}

TEST(FinishFailure, SuccessIsNeverScrubbed) {
  // A result may legitimately carry the token (a stream document does).
  Secrets s("hunter22", nullptr);
  const std::string json = "{\"token\":\"tok-5678\",\"pw\":\"hunter22\"}";
  Result ok(json);
  Msg msg("");
  Out out(128);
  EXPECT_EQ(LVRCH_OK, finish(LVRCH_OK, &ok.b, msg.m, &s.cfg, "tok-5678", out.data(), 128));
  EXPECT_EQ(json, out.data());
  EXPECT_EQ(json, lvemby_result_json());
}

// ----- scrubbing ----------------------------------------------------------

struct ScrubCase {
  const char *what;
  const char *msg;
  const char *password;  // NULL: no settings record
  const char *apikey;
  const char *token;
  const char *want;
};

TEST(MessageScrub, ReplacesSecretsOfFourBytesOrMore) {
  const ScrubCase cases[] = {
      {"1-byte secret stays", "a-b-a", "a", nullptr, nullptr, "a-b-a"},
      {"2-byte secret stays", "ab ab", "ab", nullptr, nullptr, "ab ab"},
      {"3-byte secret stays", "pw abc", "abc", "xyz", "t12", "pw abc"},
      {"4-byte secret goes", "pw abcd!", "abcd", nullptr, nullptr, "pw ***!"},
      {"always three stars", "[0123456789abcdef]", "0123456789abcdef", nullptr, nullptr, "[***]"},
      {"every occurrence", "s3cret and s3cret, s3crets3cret", "s3cret", nullptr, nullptr,
       "*** and ***, ******"},
      {"overlapping occurrences", "aaaaaaaa", "aaaa", nullptr, nullptr, "******"},
      // The search restarts at the beginning, so a hit that a replacement
      // brings together is found too.
      {"hit made by a replacement", "****xx", "***x", nullptr, nullptr, "****"},
      {"case-sensitive", "Secret1 secret1", "secret1", nullptr, nullptr, "Secret1 ***"},
      {"only a secret", "hunter22", "hunter22", nullptr, nullptr, "***"},
      {"only the token", "tok-5678", "", nullptr, "tok-5678", "***"},
      {"empty password is no secret", "a message", "", nullptr, nullptr, "a message"},
      {"password before API key", "creds key12345pass", "key12345pass", "key12345", nullptr,
       "creds ***"},
      {"API key inside the password goes with it", "xxabcdxx", "abcd", "xxabcdxx", nullptr,
       "xx***xx"},
      {"API key before token", "tok1234567", "", "tok1234567", "1234", "***"},
      {"no settings: token only", "pw hunter22 tok-5678", nullptr, nullptr, "tok-5678",
       "pw hunter22 ***"},
      {"no token", "pw hunter22 tok-5678", "hunter22", nullptr, nullptr, "pw *** tok-5678"},
      // Percent-encoded copies go too, whatever the case of their hex digits
      // and however many of their bytes are encoded.
      {"encoded copies", "hunter%2022 \"hunter 22\"", "hunter 22", nullptr, nullptr, "*** \"***\""},
      {"encoded in lower case", "k=a%2bb%2Fc/d", "a+b/c", nullptr, nullptr, "k=***/d"},
      {"partly encoded", "%61%62cd", "abcd", nullptr, nullptr, "***"},
      {"encoded token", "t%2D1234", nullptr, nullptr, "t-1234", "***"},
      // A "%" of the secret travels as "%25": each of its bytes may stand
      // plain or encoded, so a plain "%" and "%25" both have to be followed.
      {"key with escapes, encoded", "refused: key%2520with%252Fesc end", "", "key%20with%2Fesc",
       nullptr, "refused: *** end"},
      {"password with escapes, encoded", "bad login pw%2541%2542secret rejected", "pw%41%42secret",
       nullptr, nullptr, "bad login *** rejected"},
      {"password with escapes, lower-case and partly encoded", "x pw%2541%42s%65cret y",
       "pw%41%42secret", nullptr, nullptr, "x *** y"},
      {"a plain \"%25\" of the secret", "a%25b a%2525b", "a%25b", nullptr, nullptr, "*** ***"},
      {"the decoded text is no copy", "pwABsecret", "pw%41%42secret", nullptr, nullptr,
       "pwABsecret"},
      {"secret ending in \"%\": the longest copy goes", "abc%25 abc%41", "abc%", nullptr, nullptr,
       "*** ***41"},
      {"a retry one byte on", "aaaaab", "aaab", nullptr, nullptr, "aa***"},
      // A later secret's replacement can rebuild an earlier one: the search
      // starts again with the first secret.
      {"replacement rebuilds an earlier secret", "xKEY1y", "x***y", "KEY1", nullptr, "***"},
      {"no secret at all", "plain", nullptr, nullptr, nullptr, "plain"},
  };
  for (const ScrubCase &c : cases) {
    SCOPED_TRACE(c.what);
    char buf[768];
    snprintf(buf, sizeof buf, "%s", c.msg);
    if (c.password) {
      Secrets s(c.password, c.apikey);
      lvemby_scrub(buf, &s.cfg, c.token);
    } else {
      lvemby_scrub(buf, nullptr, c.token);
    }
    EXPECT_STREQ(c.want, buf);
  }
}

// With no text there is nothing to mask: the call neither writes into the
// secrets it borrows nor touches the thread's slots, whatever the secrets
// (a long one takes the path that needs memory).
TEST(MessageScrub, NullTextIsLeftAlone) {
  const std::string long_secret(2048, 'k');
  struct {
    const char *what;
    const char *password, *apikey, *token;  // password NULL: no settings
  } cases[] = {
      {"password, API key and token", "hunter22", "apikey99", "tok-5678"},
      {"a secret past 1 KiB", long_secret.c_str(), nullptr, long_secret.c_str()},
      {"no settings, no token", nullptr, nullptr, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    stale_slots();
    std::string token = c.token ? c.token : "";
    Secrets s(c.password ? c.password : "", c.apikey);
    lvemby_scrub(nullptr, c.password ? &s.cfg : nullptr, c.token ? token.data() : nullptr);
    lvemby_secrets sec = lvemby_secrets_of(&s.cfg, token.data(), nullptr);
    lvemby_mask(nullptr, &sec);
    EXPECT_EQ(s.password, c.password ? c.password : "");
    EXPECT_EQ(s.apikey, c.apikey ? c.apikey : "");
    EXPECT_EQ(token, c.token ? c.token : "");
    EXPECT_EQ(s.cfg.password, s.password.data());
    EXPECT_STREQ("stale error", lvemby_last_error());
    EXPECT_STREQ("{\"stale\":1}", lvemby_result_json());
  }
}

// ----- publishing and the slots --------------------------------------------

TEST(SlotPublish, SetsBothSlotsEveryTime) {
  struct {
    int rc;
    const char *err;
    const char *json;
    const char *want_error;
    const char *want_result;
  } cases[] = {
      {LVRCH_E_NETWORK, "boom", nullptr, "boom", ""},
      {LVRCH_E_AUTH, nullptr, nullptr, "", ""},
      {LVRCH_OK, "a message on success is dropped", "{\"a\":1}", "", "{\"a\":1}"},
      {LVRCH_OK, nullptr, nullptr, "", ""},
      {LVRCH_E_BUFFER, "output buffer too small", "{}", "output buffer too small", "{}"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.want_error);
    stale_slots();
    lvemby_publish(c.rc, c.err, c.json);
    EXPECT_STREQ(c.want_error, lvemby_last_error());
    EXPECT_STREQ(c.want_result, lvemby_result_json());
  }
}

TEST(SlotPublish, StoresCopiesNotTheCallersText) {
  char err[] = "first error";
  char json[] = "{\"x\":1}";
  lvemby_publish(LVRCH_E_NETWORK, err, json);
  memset(err, 'E', sizeof err - 1);
  memset(json, 'J', sizeof json - 1);
  EXPECT_STREQ("first error", lvemby_last_error());
  EXPECT_STREQ("{\"x\":1}", lvemby_result_json());
}

TEST(ThreadSlots, FreshThreadReadsEmptyTextsNotNull) {
  stale_slots();
  const char *result = nullptr, *error = nullptr;
  std::string result_text = "unset", error_text = "unset";
  std::thread t([&] {
    result = lvemby_result_json();
    error = lvemby_last_error();
    if (result) result_text = result;
    if (error) error_text = error;
  });
  t.join();
  EXPECT_NE(nullptr, result);
  EXPECT_NE(nullptr, error);
  EXPECT_EQ("", result_text);
  EXPECT_EQ("", error_text);
}

TEST(ThreadSlots, EachThreadSeesOnlyItsOwn) {
  lvemby_publish(LVRCH_E_NETWORK, "main error", "main result");
  std::string seen_error, seen_result, before_error;
  std::thread t([&] {
    before_error = lvemby_last_error();
    lvemby_publish(LVRCH_E_AUTH, "worker error", "worker result");
    seen_error = lvemby_last_error();
    seen_result = lvemby_result_json();
  });
  t.join();
  EXPECT_EQ("", before_error);
  EXPECT_EQ("worker error", seen_error);
  EXPECT_EQ("worker result", seen_result);
  EXPECT_STREQ("main error", lvemby_last_error());
  EXPECT_STREQ("main result", lvemby_result_json());
}

}  // namespace
