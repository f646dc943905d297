// The result envelope in which every handler entry ends: the output-buffer
// contract of finish(), the scrubbing of secrets from failure messages, and
// the per-thread result and error slots.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <random>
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
      // "&#X6" of the text stands inside the secret, which itself spells
      // no escape there ("&#X666e666" is past U+10FFFF).
      {"an escape of the text inside the secret", "&#X6%366e666", "&#X666e666", nullptr, nullptr,
       "***"},
      {"secret ending in \"%\": the longest copy goes", "abc%25 abc%41", "abc%", nullptr, nullptr,
       "*** ***41"},
      {"a retry one byte on", "aaaaab", "aaab", nullptr, nullptr, "aa***"},
      // A later secret's replacement can rebuild an earlier one: the search
      // starts again with the first secret.
      {"replacement rebuilds an earlier secret", "xKEY1y", "x***y", "KEY1", nullptr, "***"},
      {"no secret at all", "plain", nullptr, nullptr, nullptr, "plain"},
      // A JSON writer's escapes: "\"", "\\", "\/" and "\u" in either case,
      // a surrogate pair for a character beyond U+FFFF.
      {"JSON-escaped quote and backslash", "Invalid password \"Zq\\\"Xw\\\\Vb/Nm-long\"",
       "Zq\"Xw\\Vb/Nm-long", nullptr, nullptr, "Invalid password \"***\""},
      {"JSON-escaped slash", "x Zq\\\"Xw\\\\Vb\\/Nm-long", "Zq\"Xw\\Vb/Nm-long", nullptr, nullptr,
       "x ***"},
      {"\\u escapes in lower case", "bad Gr\\u00fc\\u00dfe-Passwort",
       "Gr\xC3\xBC\xC3\x9F"
       "e-Passwort",
       nullptr, nullptr, "bad ***"},
      {"\\u escapes in upper case", "bad Gr\\u00FC\\u00DFe-Passwort",
       "Gr\xC3\xBC\xC3\x9F"
       "e-Passwort",
       nullptr, nullptr, "bad ***"},
      {"\\u escape of an ASCII byte", "\\u0070w-1234 x", "pw-1234", nullptr, nullptr, "*** x"},
      {"surrogate pair", "pw\\ud83d\\uDE00long!", "pw\xF0\x9F\x98\x80long", nullptr, nullptr,
       "***!"},
      {"escapes of control characters", "[a\\tb\\nc\\rd]", "a\tb\nc\rd", nullptr, nullptr, "[***]"},
      {"escaped API key and token", "k\\u0065y-5678 tok\\/5678", "", "key-5678", "tok/5678",
       "*** ***"},
      // An HTML writer's character references, decimal or hex, and the
      // named ones of ASCII.
      {"HTML references", "<p>a&lt;b&gt;&quot;c&#34;&#x26;d&amp;e&#X27;</p>", "a<b>\"c\"&d&e'",
       nullptr, nullptr, "<p>***</p>"},
      {"named reference of an apostrophe", "<p>it&apos;s-mine</p>", "it's-mine", nullptr, nullptr,
       "<p>***</p>"},
      {"references of five digits", "[pw&#128512;x] [pw&#x1F600;x] [pw&#x1f600x]",
       "pw\xF0\x9F\x98\x80x", nullptr, nullptr, "[***] [***] [***]"},
      // A character of three UTF-8 bytes: the middle one holds bits of both
      // hex digits in the middle.
      {"three-byte character",
       "[\\u6f22pw1] [\\u6F22pw1] [&#28450;pw1] [&#x6f22pw1] [%E6%BC%A2pw1]", "\xE6\xBC\xA2pw1",
       nullptr, nullptr, "[***] [***] [***] [***] [***]"},
      // Two layers of any mix: a URL encoded again, an HTML reference or a
      // JSON escape inside percent escapes, a named reference escaped again.
      {"percent-encoded twice", "pw=%2568%2575%256E%2574%2565%2572%2532%2532!", "hunter22", nullptr,
       nullptr, "pw=***!"},
      {"HTML references inside percent escapes",
       "%26%23104%3Bunter22 %26%23x68;unter22 %26%23104unter22", "hunter22", nullptr, nullptr,
       "*** *** ***"},
      {"JSON escape inside percent escapes", "%5Cu0068unter22 %5cu0068%2575nter22", "hunter22",
       nullptr, nullptr, "*** ***"},
      {"references of a percent escape", "&#37;68unter22 &#x25;68unter22", "hunter22", nullptr,
       nullptr, "*** ***"},
      {"named reference escaped again", "[Zq&amp;quot;Xw-long] [Zq&amp;#34Xw-long]", "Zq\"Xw-long",
       nullptr, nullptr, "[***] [***]"},
      {"JSON in an HTML page", "[Gr&#92;u00fc&#92;u00dfe-pw]",
       "Gr\xC3\xBC\xC3\x9F"
       "e-pw",
       nullptr, nullptr, "[***]"},
      {"three layers are one too many", "%252568unter22", "hunter22", nullptr, nullptr,
       "%252568unter22"},
      // A text that ends in the start of a secret, 4 bytes or more in any
      // spelling, may have been cut there: that start goes too.
      {"cut in the plain secret", "refused hunt", "hunter22", nullptr, nullptr, "refused ***"},
      {"cut after 3 bytes: too short to tell", "refused hun", "hunter22", nullptr, nullptr,
       "refused hun"},
      {"cut in an escape, encoded twice", "x %2568%2575%256E%2574%2", "hunter22", nullptr, nullptr,
       "x ***"},
      {"cut in a reference without \";\"", "x &#104&#117&#110&#116&#10", "hunter22", nullptr,
       nullptr, "x ***"},
      {"cut in a character", "x pw\\u6f", "pw\xE6\xBC\xA2-long", nullptr, nullptr, "x pw\\u6f"},
      {"cut in a character after 4 bytes", "x pw12\\u6f", "pw12\xE6\xBC\xA2-long", nullptr, nullptr,
       "x ***"},
      {"the start of a secret inside the text stays", "hunt then more", "hunter22", nullptr,
       nullptr, "hunt then more"},
      {"HTML reference of a non-ASCII character", "Gr&#252;&#xDF;e-pw",
       "Gr\xC3\xBC\xC3\x9F"
       "e-pw",
       nullptr, nullptr, "***"},
      // A secret that ends inside the bytes of an escaped character takes the
      // whole escape with it.
      {"secret ends inside an escaped character", "abc\\u00e4 rest", "abc\xC3", nullptr, nullptr,
       "*** rest"},
      // What only looks like an escape is text: nothing is decoded from it.
      {"broken escapes", "ab%4q ab\\u004q ab&#q ab&#x41 q ab&#;q ab&#x;q ab\\xq", "abAq", nullptr,
       nullptr, "ab%4q ab\\u004q ab&#q ab&#x41 q ab&#;q ab&#x;q ab\\xq"},
      // HTML readers take a numeric reference without its ";".
      {"HTML references without \";\"", "ab&#65q ab&#x41q", "abAq", nullptr, nullptr, "*** ***"},
      {"a lone surrogate spells nothing", "pw\\ud83dlong", "pw\xED\xA0\xBDlong", nullptr, nullptr,
       "pw\\ud83dlong"},
      // The text decoded once holds "\u0041", decoded twice the secret.
      {"a JSON escape escaped again", "a\\\\u0041bcd", "aAbcd", nullptr, nullptr, "***"},
      {"a secret's backslash escaped", "a\\\\u0041bcd", "a\\u0041bcd", nullptr, nullptr, "***"},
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

// Every spelling of `secret` that the matcher follows, byte by byte: plain,
// percent-encoded, as JSON "\u00XX" escapes and as HTML references.
std::vector<std::string> spellings(const std::string &secret) {
  std::string percent, json, html;
  for (unsigned char c : secret) {
    char b[16];
    snprintf(b, sizeof b, "%%%02X", c);
    percent += b;
    snprintf(b, sizeof b, "\\u%04x", c);
    json += b;
    snprintf(b, sizeof b, "&#%d;", c);
    html += b;
  }
  return {secret, percent, json, html};
}

// Secrets of every length, short and long, around the 256 bytes up to
// which the masker keeps a secret's table on the stack (and around the
// words of a bit set, which an earlier matcher kept), are masked whole in
// every spelling, and their first bytes alone, inside a text, are left as
// they are.
TEST(MessageScrub, SecretsAroundEachWordOfTheMatcherAreMasked) {
  const size_t lengths[] = {4,   5,   63,  64,  65,  127,  128,  129,  191,
                            192, 193, 255, 256, 257, 1023, 1024, 1025, 2000};
  for (size_t n : lengths) {
    std::string secret;
    for (size_t i = 0; i < n; i++) secret += (char)('a' + (i * 7 + i / 26) % 26);
    const lvemby_secrets sec = {{secret.c_str(), nullptr, nullptr, nullptr}};
    for (const std::string &spelled : spellings(secret)) {
      SCOPED_TRACE(std::to_string(n) + " bytes, spelled " + spelled.substr(0, 12));
      std::string text = "<" + spelled + ">";
      lvemby_mask(text.data(), &sec);
      EXPECT_STREQ("<***>", text.c_str());
      char line[LVEMBY_LINE_SIZE];
      lvemby_line(("<" + spelled + ">").c_str(), &sec, line, sizeof line);
      EXPECT_STREQ("<***>", line);
    }
    std::string head = "<" + secret.substr(0, n - 1) + ">";
    const std::string want = head;
    lvemby_mask(head.data(), &sec);
    EXPECT_EQ(want, head) << n;
  }
}

// The masks of a plain search: every occurrence of each secret in turn,
// searching from the start after each one, and the start of one (4 bytes
// or more) that the text ends in. The body line is the same masking of the
// text, then its first line up to 160 characters (the texts here hold
// printable bytes only).
std::string plain_mask(std::string text, const std::vector<std::string> &secrets) {
  for (bool found = true; found;) {
    found = false;
    for (const std::string &s : secrets) {
      size_t at = text.find(s), len = s.size();
      for (size_t m = std::min(s.size() - 1, text.size()); at == std::string::npos && m >= 4; m--) {
        if (text.compare(text.size() - m, m, s, 0, m) == 0) {
          at = text.size() - m;
          len = m;
        }
      }
      if (at == std::string::npos) continue;
      text.replace(at, len, "***");
      found = true;
      break;
    }
  }
  return text;
}

std::string plain_line(const std::string &text, const std::vector<std::string> &secrets) {
  return plain_mask(text, secrets).substr(0, LVEMBY_BODY_LINE_MAX);
}

// Texts made of pieces of two secrets (their heads, their tails, whole
// copies, single bytes) over a small alphabet, so that matches overlap,
// break off and run to the text's end: the masker masks what a plain
// search masks. A match cut short must leave nothing behind for the next
// place the masker looks at.
TEST(MessageScrub, PlainTextsAreMaskedAsAPlainSearchMasksThem) {
  std::mt19937 rng(20270102u);
  auto pick = [&](size_t n) { return (size_t)(rng() % n); };
  for (int round = 0; round < 3000; round++) {
    std::vector<std::string> secrets(2);
    for (std::string &s : secrets) {
      size_t n = 4 + pick(round % 3 ? 20 : 140);
      for (size_t i = 0; i < n; i++) s += "abc"[pick(3)];
    }
    std::string text;
    while (text.size() < 300 && pick(8)) {
      const std::string &s = secrets[pick(2)];
      size_t cut = 1 + pick(s.size());
      switch (pick(4)) {
        case 0:
          text += s.substr(0, cut);
          break;
        case 1:
          text += s.substr(cut - 1);
          break;
        case 2:
          text += s;
          break;
        default:
          text += "abcx"[pick(4)];
      }
    }
    SCOPED_TRACE("round " + std::to_string(round) + ": " + text);
    const lvemby_secrets sec = {{secrets[0].c_str(), secrets[1].c_str(), nullptr, nullptr}};
    std::string masked = text;
    lvemby_mask(masked.data(), &sec);
    ASSERT_STREQ(plain_mask(text, secrets).c_str(), masked.c_str());
    char line[LVEMBY_LINE_SIZE];
    lvemby_line(text.c_str(), &sec, line, sizeof line);
    std::string want_line = plain_line(text, secrets);
    while (!want_line.empty() && want_line.back() == ' ') want_line.pop_back();
    ASSERT_EQ(want_line, line);
  }
}

// What only begins an escape is text, whatever follows it: the text's end
// or a byte that no escape takes there. No secret of "zab" and any one byte
// matches "zab" and such a broken escape (a decoder that took it would give
// some byte), and nothing past the NUL is read: each text sits in a block
// of its exact size.
TEST(MessageScrub, BrokenEscapesSpellNoByte) {
  const char *const cut_short[] = {"%",      "%4",      "\\",        "\\u",        "\\u00",
                                   "\\u004", "\\ud83d", "\\ud83d\\", "\\ud83d\\u", "\\ud83d\\ude0",
                                   "&",      "&#",      "&#x",       "&qu"};
  const char *const broken[] = {"%4q",     "%4 ",      "%4\xFF",      "%g0",          "\\q",
                                "\\u004q", "\\u00 41", "\\ud83d\\uq", "&#q",          "&#xq;",
                                "&#;",     "&#x;",     "&quo;",       "&#123456789;", "&#x110000;"};
  std::vector<std::string> texts;
  for (const char *t : cut_short) texts.push_back(std::string("x zab") + t);
  for (const char *t : broken) texts.push_back(std::string("x zab") + t + "q");
  for (const std::string &t : texts) {
    SCOPED_TRACE(t);
    for (int x = 1; x < 256; x++) {
      const std::string secret = std::string("zab") + (char)x;
      const std::string secret_q = secret + "q";
      const lvemby_secrets sec = {{secret.c_str(), secret_q.c_str(), nullptr, nullptr}};
      char *text = (char *)malloc(t.size() + 1);
      ASSERT_NE(nullptr, text);
      memcpy(text, t.c_str(), t.size() + 1);
      // The plain match of "zab" and the escape's first byte is the one
      // occurrence there is.
      const std::string want = (x == (unsigned char)t[5]) ? "x ***" + t.substr(6) : t;
      lvemby_mask(text, &sec);
      EXPECT_EQ(want, text) << "byte " << x;
      free(text);
    }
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
