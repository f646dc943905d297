// No failure lets a secret out: for every failing flow of the list, stream
// and validate operations, the password, the API key and the session's token
// (each of four bytes or more) are replaced by "***" in the thread's last
// error and in the error envelope, even when the server's answer or the
// transport's error text repeats them.
#include <gtest/gtest.h>

#include <string>

#include "lvrch.h"
#include "support.h"

namespace {

using support::kBase;
const char kPassword[] = "hunter22pw";
const char kKey[] = "k3yVal99";
const char kToken[] = "tok1234567";    // the log-in's token
const char kRenewed[] = "tokNew4567";  // the token after a renewal
const char *const kSecrets[] = {kPassword, kKey, kToken, kRenewed};

const std::string kUser = support::user_settings(kBase, "alice", kPassword);
const std::string kApiKey = support::key_settings(kBase, kKey);
const std::string kBoth =
    support::user_settings(kBase, "alice", kPassword, ",\"APIKey\":" + support::json_string(kKey));
const char kEntry[] = "{\"id\":\"123\"}";

const std::string kLogin = support::login_url(kBase);
const std::string kInfoUrl = support::info_url(kBase);
const std::string kInfo = support::info_answer("srv");
const std::string kKeyCheck = support::key_check_url(kBase, kKey);

// The first top-level page without its token (as messages show it), and
// the same with a token as the request carries it.
const std::string kPage = support::page_url(kBase, "7", "", 0, "");
const std::string kKeyPage = support::page_url(kBase, "", "", 0, "");
const std::string kLookup = support::lookup_url(kBase, "7", "123");
const std::string kKeyLookup = support::lookup_url(kBase, "", "123");
const std::string kPlayback = support::playback_url(kBase, "7", "123");
const char kFilm[] = "{\"Items\":[{\"Id\":\"123\",\"Name\":\"Film\",\"Type\":\"Movie\"}]}";

using support::with_token;

// A listing that fills the cache with kToken for alice.
void cache_token(support::FakeServer &fake) {
  fake.login(kBase, kToken, "7");
  fake.get(with_token(kPage, kToken), 200, "{\"Items\":[]}");
  ASSERT_EQ(support::list(kUser, nullptr).rc, LVRCH_OK);
}

// A cached kToken that the server refuses on the first page, so that the
// next listing logs in again.
void refuse_cached_token(support::FakeServer &fake) {
  cache_token(fake);
  fake.get(with_token(kPage, kToken), 401, "");
}

// The same, with a renewal log-in that gives kRenewed.
void renew_token(support::FakeServer &fake) {
  refuse_cached_token(fake);
  fake.login(kBase, kRenewed, "7");
}

support::Answer list_user() { return support::list(kUser, nullptr); }
support::Answer list_key() { return support::list(kApiKey, nullptr); }
support::Answer stream_user() { return support::stream(kUser, kEntry); }
support::Answer stream_key() { return support::stream(kApiKey, kEntry); }
support::Answer validate_user() { return support::validate(kUser); }
support::Answer validate_key() { return support::validate(kApiKey); }
support::Answer validate_both() { return support::validate(kBoth); }

// An API key with bytes that percent-encoding changes, as it travels in URLs.
const char kOddKey[] = "k3y+V/al99";
const char kOddKeyEncoded[] = "k3y%2BV%2Fal99";
support::Answer list_odd_key() {
  return support::list(support::key_settings(kBase, kOddKey), nullptr);
}
const std::string kLongLine = std::string(155, 'x');

struct Flow {
  const char *name;
  void (*setup)(support::FakeServer &);
  support::Answer (*run)();
  int rc;
  std::string msg;  // the message as the caller receives it
};

TEST(Secrets, FailureMessagesNeverCarryThePasswordKeyOrToken) {
  const Flow flows[] = {
      {"log-in refused, answer echoes the password",
       [](support::FakeServer &f) { f.post(kLogin, 401, "bad password hunter22pw for alice"); },
       list_user, LVRCH_E_AUTH,
       "login: " + kLogin + " answered HTTP 401: bad password *** for alice"},
      {"log-in transport error holds the password",
       [](support::FakeServer &) {
         lvemby_fake_fail("POST", kLogin.c_str(), "could not send Pw=hunter22pw");
       },
       list_user, LVRCH_E_NETWORK, "POST " + kLogin + ": could not send Pw=***"},
      {"listing answered 500 that echoes the token",
       [](support::FakeServer &f) {
         f.login(kBase, kToken, "7");
         f.get(with_token(kPage, kToken), 500, "failed for api_key=tok1234567 (tok1234567)");
       },
       list_user, LVRCH_E_NETWORK,
       "list: " + kPage + " answered HTTP 500: failed for api_key=*** (***)"},
      {"listing transport error holds the token",
       [](support::FakeServer &f) {
         f.login(kBase, kToken, "7");
         lvemby_fake_fail("GET", with_token(kPage, kToken).c_str(), "reset after tok1234567");
       },
       list_user, LVRCH_E_NETWORK, "GET " + with_token(kPage, "***") + ": reset after ***"},
      {"API-key listing answered 500 that echoes the key",
       [](support::FakeServer &f) {
         f.get(with_token(kKeyPage, kKey), 500, "key k3yVal99 expired");
       },
       list_key, LVRCH_E_NETWORK, "list: " + kKeyPage + " answered HTTP 500: key *** expired"},
      {"renewal log-in refused, answer echoes the old token and the password",
       [](support::FakeServer &f) {
         refuse_cached_token(f);
         f.post(kLogin, 401, "tok1234567 revoked, hunter22pw wrong");
       },
       list_user, LVRCH_E_AUTH, "login: " + kLogin + " answered HTTP 401: *** revoked, *** wrong"},
      {"renewed token echoed by the resent listing",
       [](support::FakeServer &f) {
         renew_token(f);
         f.get(with_token(kPage, kRenewed), 500, "busy: tokNew4567");
       },
       list_user, LVRCH_E_NETWORK, "list: " + kPage + " answered HTTP 500: busy: ***"},
      {"PlaybackInfo answered 500 that echoes the token and the password",
       [](support::FakeServer &f) {
         f.login(kBase, kToken, "7");
         f.get(with_token(kLookup, kToken), 200, kFilm);
         f.get(with_token(kPlayback, kToken), 500, "tok1234567/hunter22pw");
       },
       stream_user, LVRCH_E_NETWORK, "PlaybackInfo: " + kPlayback + " answered HTTP 500: ***/***"},
      {"PlaybackInfo retry's transport error holds the token",
       [](support::FakeServer &f) {
         f.login(kBase, kToken, "7");
         f.get(with_token(kLookup, kToken), 200, kFilm);
         f.get(with_token(kPlayback, kToken), 405, "");
         lvemby_fake_fail("POST", with_token(kPlayback, kToken).c_str(), "lost tok1234567");
       },
       stream_user, LVRCH_E_NETWORK, "POST " + with_token(kPlayback, "***") + ": lost ***"},
      {"API-key lookup refused, answer echoes the key",
       [](support::FakeServer &f) {
         f.get(with_token(kKeyLookup, kKey), 401, "key k3yVal99 revoked");
       },
       stream_key, LVRCH_E_AUTH, "lookup: " + kKeyLookup + " answered HTTP 401: key *** revoked"},
      {"API-key check refused, answer echoes the key",
       [](support::FakeServer &f) {
         f.get(kInfoUrl, 200, kInfo);
         f.get(kKeyCheck, 401, "unknown key k3yVal99");
       },
       validate_key, LVRCH_E_AUTH,
       "APIKey check: " + support::key_check_url(kBase, "***") +
           " answered HTTP 401: unknown key ***"},
      {"validation log-in refused, answer echoes the password",
       [](support::FakeServer &f) {
         f.get(kInfoUrl, 200, kInfo);
         f.post(kLogin, 401, "wrong password hunter22pw");
       },
       validate_user, LVRCH_E_AUTH, "login: " + kLogin + " answered HTTP 401: wrong password ***"},
      {"server information answered 500 that echoes the password and the key",
       [](support::FakeServer &f) { f.get(kInfoUrl, 500, "hunter22pw k3yVal99"); }, validate_both,
       LVRCH_E_NETWORK, "server info: " + kInfoUrl + " answered HTTP 500: *** ***"},
      {"log-in refused, answer holds the password where the line is cut",
       [](support::FakeServer &f) { f.post(kLogin, 401, kLongLine + "hunter22pw tail"); },
       list_user, LVRCH_E_AUTH, "login: " + kLogin + " answered HTTP 401: " + kLongLine + "*** t"},
      {"renewal log-in refused, answer holds the refused token where the line is cut",
       [](support::FakeServer &f) {
         refuse_cached_token(f);
         f.post(kLogin, 401, kLongLine + "tok1234567");
       },
       list_user, LVRCH_E_AUTH, "login: " + kLogin + " answered HTTP 401: " + kLongLine + "***"},
      {"log-in refused, answer echoes the password percent-encoded twice",
       [](support::FakeServer &f) {
         f.post(kLogin, 401, "bad pw=%2568%2575%256E%2574%2565%2572%2532%2532%2570%2577 for alice");
       },
       list_user, LVRCH_E_AUTH, "login: " + kLogin + " answered HTTP 401: bad pw=*** for alice"},
      {"log-in refused, answer cut in the password encoded twice",
       [](support::FakeServer &f) {
         f.post(kLogin, 401, "bad pw=%2568%2575%256E%2574%2565%2572%2532%2");
       },
       list_user, LVRCH_E_AUTH, "login: " + kLogin + " answered HTTP 401: bad pw=***"},
      {"log-in refused, answer echoes the password as references in percent escapes",
       [](support::FakeServer &f) { f.post(kLogin, 401, "bad %26%23104%3B%26%23117%3Bnter22pw"); },
       list_user, LVRCH_E_AUTH, "login: " + kLogin + " answered HTTP 401: bad ***"},
      {"log-in refused, answer echoes the password as references without \";\"",
       [](support::FakeServer &f) {
         f.post(kLogin, 401, "bad &#104&#117&#110&#116&#101&#114&#50&#50&#112&#119.");
       },
       list_user, LVRCH_E_AUTH, "login: " + kLogin + " answered HTTP 401: bad ***."},
      {"listing answered 500 that echoes the token cut short",
       [](support::FakeServer &f) {
         f.login(kBase, kToken, "7");
         f.get(with_token(kPage, kToken), 500, "failed for tok123456");
       },
       list_user, LVRCH_E_NETWORK, "list: " + kPage + " answered HTTP 500: failed for ***"},
      {"listing answered 500 that echoes the token encoded twice and cut short",
       [](support::FakeServer &f) {
         f.login(kBase, kToken, "7");
         f.get(with_token(kPage, kToken), 500, "failed for %2574%256F%256B%2531%2532%2");
       },
       list_user, LVRCH_E_NETWORK, "list: " + kPage + " answered HTTP 500: failed for ***"},
      {"old token echoed after a renewal",
       [](support::FakeServer &f) {
         renew_token(f);
         f.get(with_token(kPage, kRenewed), 500, "tok1234567 was refused");
       },
       list_user, LVRCH_E_NETWORK, "list: " + kPage + " answered HTTP 500: *** was refused"},
      {"transport error quotes the URL with the percent-encoded key",
       [](support::FakeServer &) {
         lvemby_fake_fail("GET", with_token(kKeyPage, kOddKeyEncoded).c_str(),
                          ("GET " + with_token(kKeyPage, kOddKeyEncoded) + " failed").c_str());
       },
       list_odd_key, LVRCH_E_NETWORK,
       "GET " + with_token(kKeyPage, "***") + ": " +
           ("GET " + with_token(kKeyPage, "***")).substr(0, 160)},
      {"transport error holds the percent-encoded key and a proxy's user-info",
       [](support::FakeServer &) {
         lvemby_fake_fail("GET", with_token(kKeyPage, kOddKeyEncoded).c_str(),
                          "key k3y%2bV%2fal99 refused by http://alice:hunter22pw@proxy:3128/");
       },
       list_odd_key, LVRCH_E_NETWORK,
       "GET " + with_token(kKeyPage, "***") + ": key *** refused by http://proxy:3128/"},
      {"listing transport error holds the token where the line is cut",
       [](support::FakeServer &f) {
         f.login(kBase, kToken, "7");
         lvemby_fake_fail("GET", with_token(kPage, kToken).c_str(),
                          (kLongLine + "tok1234567 tail").c_str());
       },
       list_user, LVRCH_E_NETWORK, "GET " + with_token(kPage, "***") + ": " + kLongLine + "*** t"},
      {"server information transport error holds the password",
       [](support::FakeServer &) {
         lvemby_fake_fail("GET", kInfoUrl.c_str(), "proxy wants hunter22pw");
       },
       validate_user, LVRCH_E_NETWORK, "GET " + kInfoUrl + ": proxy wants ***"},
  };
  for (const Flow &f : flows) {
    SCOPED_TRACE(f.name);
    support::FakeServer fake;
    f.setup(fake);
    support::Answer a = f.run();
    EXPECT_EQ(a.rc, f.rc);
    EXPECT_EQ(a.error, f.msg);
    EXPECT_EQ(a.json, support::envelope(f.msg));
    EXPECT_EQ(a.result, "");
    for (const char *secret : kSecrets) {
      // Not even the first bytes of one that a cut could leave.
      const std::string head = std::string(secret).substr(0, 5);
      EXPECT_EQ(a.error.find(head), std::string::npos) << secret;
      EXPECT_EQ(a.json.find(head), std::string::npos) << secret;
    }
    EXPECT_EQ(a.error.find(kOddKeyEncoded), std::string::npos);
    EXPECT_EQ(a.error.find("k3y%2b"), std::string::npos);
  }
}

// A secret that holds "%" travels with it as "%25"; a server or a transport
// that quotes the encoded form quotes a secret all the same.
TEST(Secrets, EncodedSecretsHoldingPercentAreMasked) {
  const char key[] = "key%20with%2Fesc", password[] = "pw%41%42secret";
  const std::string key_settings = support::key_settings(kBase, key);
  const std::string user_settings = support::user_settings(kBase, "alice", password);
  const std::string key_page = with_token(kKeyPage, "key%2520with%252Fesc");
  const struct {
    const char *name;
    const std::string &settings;
    void (*setup)(const std::string &page, support::FakeServer &);
    std::string msg;
  } cases[] = {
      {"transport error quotes the encoded key", key_settings,
       [](const std::string &page, support::FakeServer &) {
         lvemby_fake_fail("GET", page.c_str(), "refused: key%2520with%252Fesc end");
       },
       "GET " + with_token(kKeyPage, "***") + ": refused: *** end"},
      {"log-in answer quotes the encoded password", user_settings,
       [](const std::string &, support::FakeServer &f) {
         f.post(kLogin, 401, "bad login pw%2541%2542secret rejected");
       },
       "login: " + kLogin + " answered HTTP 401: bad login *** rejected"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    support::FakeServer fake;
    c.setup(key_page, fake);
    support::Answer a = support::list(c.settings, nullptr);
    EXPECT_NE(a.rc, LVRCH_OK);
    EXPECT_EQ(a.error, c.msg);
    EXPECT_EQ(a.json, support::envelope(c.msg));
  }
}

// A server that echoes a refused password or key through its JSON (or HTML)
// writer spells it escaped: every such spelling is masked as the plain one.
TEST(Secrets, EscapedEchoesOfASecretAreMasked) {
  const struct {
    const char *name, *password, *echo;
  } cases[] = {
      {"quote and backslash", "Zq\"Xw\\Vb/Nm-long", "Zq\\\"Xw\\\\Vb/Nm-long"},
      {"escaped solidus", "Zq\"Xw\\Vb/Nm-long", "Zq\\\"Xw\\\\Vb\\/Nm-long"},
      {"\\u escapes, lower case", "Gr\u00fc\u00dfe-Passwort", "Gr\\u00fc\\u00dfe-Passwort"},
      {"\\u escapes, upper case", "Gr\u00fc\u00dfe-Passwort", "Gr\\u00FC\\u00DFe-Passwort"},
      {"every byte as \\u", "pwd1", "\\u0070\\u0077\\u0064\\u0031"},
      {"a surrogate pair", "pw-\U0001F600-x", "pw-\\ud83d\\ude00-x"},
      {"HTML references", "Zq\"Xw&Vb", "Zq&quot;Xw&#38;Vb"},
      {"a named reference of an apostrophe", "Zq'Xw-long", "Zq&apos;Xw-long"},
      {"a three-byte character as \\u", "pw-\u6f22-long", "pw-\\u6f22-long"},
      {"a three-byte character as a reference", "pw-\u6f22-long", "pw-&#28450;-long"},
      {"references of five digits", "pw-\U0001F600-x", "pw-&#128512;-x"},
      {"hex references of five digits", "pw-\U0001F600-x", "pw-&#x1F600;-x"},
      {"percent-encoded twice", "Zq/Xw-long", "Zq%252FXw-long"},
      {"an HTML reference in percent escapes", "Zq\"Xw-long", "Zq%26%2334%3BXw-long"},
      {"HTML references without \";\"", "pwd1x", "&#112&#119&#100&#49x"},
      {"a JSON escape in an HTML reference", "Zq\"Xw-long", "Zq&#92;u0022Xw-long"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    support::FakeServer fake;
    fake.post(kLogin, 401, std::string("{\"error\":\"Invalid password \\\"") + c.echo + "\\\"\"}");
    support::Answer a = support::list(support::user_settings(kBase, "alice", c.password), nullptr);
    EXPECT_EQ(a.rc, LVRCH_E_AUTH);
    EXPECT_EQ(a.error, "login: " + kLogin +
                           " answered HTTP 401: {\"error\":\"Invalid password \\\"***\\\"\"}");
    EXPECT_EQ(a.json, support::envelope(a.error));
  }
}

// A secret of three bytes is too short to mask, so it is left alone; from
// four bytes on every occurrence goes.
TEST(Secrets, PasswordsOfFourBytesAndMoreAreMasked) {
  struct Case {
    const char *password;
    const char *line;  // the answer's line as the message shows it
  } cases[] = {
      {"abc", "abc then abc"},
      {"abcd", "*** then ***"},
      // Secrets are looked for in the answer as received, then its line is
      // taken: a leading line end is part of the password.
      {"\nHunter2-secret-pw", "*** then ***"},
      {"\r\nHunter2-secret-pw", "*** then ***"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.password);
    support::FakeServer fake;
    fake.post(kLogin, 401, std::string(c.password) + " then " + c.password);
    support::Answer a =
        support::list(support::user_settings("http://nas:8096", "alice", c.password), nullptr);
    EXPECT_EQ(a.rc, LVRCH_E_AUTH);
    EXPECT_EQ(a.error, "login: " + kLogin + " answered HTTP 401: " + c.line);
  }
}

}  // namespace

namespace {

// Every text is masked before it is cut to fit the message: a secret that
// stands across a cut (the request URL's, of 511 bytes, or the 160
// characters of an answer's or a transport's line) goes whole, at every
// offset around the cut, on the HTTP-status path and on the transport's.
TEST(Secrets, ASecretAcrossACutIsMaskedWhole) {
  const std::string key = "Pw0rdSecretXYZ";
  const std::string head = key.substr(0, 4);
  constexpr size_t kUrlCut = 511, kLineCut = 160;
  const size_t origin = std::string(kBase).size() + 1;  // where the base's path begins
  for (size_t at = kUrlCut - key.size() - 2; at <= kUrlCut + 2; at++) {
    SCOPED_TRACE("the key at byte " + std::to_string(at) + " of the URL");
    const std::string base = kBase + "/" + std::string(at - origin, 'p') + key;
    const std::string settings = support::key_settings(base, key);
    const std::string page = with_token(support::page_url(base, "", "", 0, ""), key);
    for (bool broken : {false, true}) {
      support::FakeServer fake;
      if (broken)
        lvemby_fake_fail("GET", page.c_str(), "reset");
      else
        fake.get(page, 500, "oops");
      EXPECT_EQ(lvemby_list(settings.c_str(), nullptr, nullptr, 0), LVRCH_E_NETWORK);
      const std::string error = lvemby_last_error();
      EXPECT_EQ(error.find(head), std::string::npos) << error;
      EXPECT_NE(error.find(broken ? ": reset" : " answered HTTP 500: oops"), std::string::npos)
          << error;
    }
  }
  const std::string settings = support::key_settings(kBase, key);
  const std::string page = with_token(kKeyPage, key);
  for (size_t at = kLineCut - key.size() - 2; at <= kLineCut + 2; at++) {
    SCOPED_TRACE("the key at character " + std::to_string(at) + " of the line");
    const std::string line = std::string(at, 'q') + key + " tail";
    for (bool broken : {false, true}) {
      support::FakeServer fake;
      if (broken)
        lvemby_fake_fail("GET", page.c_str(), line.c_str());
      else
        fake.get(page, 500, line);
      EXPECT_EQ(lvemby_list(settings.c_str(), nullptr, nullptr, 0), LVRCH_E_NETWORK);
      const std::string error = lvemby_last_error();
      EXPECT_EQ(error.find(head), std::string::npos) << error;
    }
  }
}

}  // namespace

namespace {

// A server that cuts its answer inside an echoed password, in any of its
// spellings up to two layers deep, must not leave the start of it: from the
// fourth byte of the password on, that start is masked, at every offset of
// the cut; before it the answer shows as it came.
TEST(Secrets, AnAnswerCutInsideASpelledSecretShowsNoStartOfIt) {
  // The spelling of one byte, by a format of its own.
#define LVEMBY_SPELL(fmt)                  \
  [](unsigned char c) {                    \
    char piece[32];                        \
    snprintf(piece, sizeof piece, fmt, c); \
    return std::string(piece);             \
  }
  // A byte's spelling and its closing ";" that HTML readers do without.
  const struct {
    std::string (*spell)(unsigned char);
    size_t optional;
  } spellings[] = {
      {LVEMBY_SPELL("%c"), 0},              // plain
      {LVEMBY_SPELL("%%%02X"), 0},          // percent-encoded
      {LVEMBY_SPELL("%%25%02x"), 0},        // percent-encoded twice
      {LVEMBY_SPELL("&#%d;"), 1},           // an HTML reference
      {LVEMBY_SPELL("&#%d"), 0},            // an HTML reference without its ";"
      {LVEMBY_SPELL("&#x%x"), 0},           // a hex one without its ";"
      {LVEMBY_SPELL("%%26%%23%d%%3B"), 3},  // an HTML reference, percent-encoded
      {LVEMBY_SPELL("\\u%04x"), 0},         // a JSON escape
      {LVEMBY_SPELL("%%5Cu%04X"), 0},       // a JSON escape, percent-encoded
      {LVEMBY_SPELL("&amp;#%d;"), 1},       // an HTML reference escaped again
  };
#undef LVEMBY_SPELL
  const std::string refused = "refused ";
  for (const auto &how : spellings) {
    std::string spelled;
    std::vector<size_t> ends;  // where the spelling of each byte is whole
    for (char c : std::string(kPassword)) {
      spelled += how.spell((unsigned char)c);
      ends.push_back(spelled.size() - how.optional);
    }
    for (size_t cut = 0; cut <= spelled.size(); cut++) {
      SCOPED_TRACE(spelled.substr(0, cut));
      size_t whole = 0;
      while (whole < ends.size() && ends[whole] <= cut) whole++;
      std::string line = whole >= 4 ? refused + "***" : refused + spelled.substr(0, cut);
      while (line.back() == ' ') line.pop_back();
      support::FakeServer fake;
      fake.post(kLogin, 401, refused + spelled.substr(0, cut));
      EXPECT_EQ(lvemby_list(kUser.c_str(), nullptr, nullptr, 0), LVRCH_E_AUTH);
      ASSERT_EQ(lvemby_last_error(), "login: " + kLogin + " answered HTTP 401: " + line);
    }
  }
}

}  // namespace
