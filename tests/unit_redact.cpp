// URL redaction: user-info dropped, the values of the six secret keys
// replaced by "***", everything else passed byte for byte; the output area's
// size and a run of hostile input.
#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "lvemby_internal.h"
#include "support.h"

namespace {

// Redacts into an area far bigger than any result can be.
std::string redact(const std::string &url) {
  std::vector<char> out(4 * url.size() + 64, 'Z');
  lvemby_redact_into(url.c_str(), out.data(), out.size());
  return out.data();
}

struct Case {
  const char *url;
  const char *want;
};

TEST(Redact, SecretValuesAreReplacedAndTheRestPasses) {
  const Case cases[] = {
      {"", ""},
      {"/Items?Fields=Name&Limit=5", "/Items?Fields=Name&Limit=5"},
      {"http://server:8096/Users/x?api_key=0123abcdef", "http://server:8096/Users/x?api_key=***"},
      // the key matches in any case and keeps the URL's own
      {"/x?API_KEY=k1", "/x?API_KEY=***"},
      {"/x?Api_Key=k1", "/x?Api_Key=***"},
      {"?X-EMBY-TOKEN=a&ApiKey=b&AccessToken=c&PW=d&PassWord=e&x-emby-token=f",
       "?X-EMBY-TOKEN=***&ApiKey=***&AccessToken=***&PW=***&PassWord=***&x-emby-token=***"},
      {"?X-Emby-Token=t0k3n&pw=hunter2&Limit=5", "?X-Emby-Token=***&pw=***&Limit=5"},
      // an empty value is hidden too
      {"?pw=&Limit=5", "?pw=***&Limit=5"},
      {"?pw=", "?pw=***"},
      // a value runs to the next "&" or "#", over any "?"
      {"?apikey=a?b?c#top", "?apikey=***#top"},
      {"?apikey=a?b&Limit=1", "?apikey=***&Limit=1"},
      {"?pw=1%26x&b=%41", "?pw=***&b=%41"},
      // near misses
      {"?pwd=1&passwords=2&api-key=3&token=4", "?pwd=1&passwords=2&api-key=3&token=4"},
      {"?xpw=1&pw&apikey", "?xpw=1&pw&apikey"},
      // keys count only right after "?" or "&", wherever those stand
      {"/pw=1/api_key=2#pw=3", "/pw=1/api_key=2#pw=3"},
      {"/x#a&pw=1", "/x#a&pw=***"},
      {"/a&pw=1/b", "/a&pw=***"},
      {"?pw=1#f&api_key=2", "?pw=***#f&api_key=***"},
      // doubled separators
      {"?a=1&&pw=hunter2", "?a=1&&pw=***"},
      {"??pw=hunter2", "??pw=***"},
      // user-info
      {"http://user:hunter2@server/x", "http://server/x"},
      {"http://a@b:hunter2@server/x", "http://server/x"},
      {"http://user@server", "http://server"},
      {"http://u:hunter2@server?pw=1", "http://server?pw=***"},
      {"http://u:hunter2@server#f", "http://server#f"},
      {"HTTPS://u:hunter2@Server/", "HTTPS://Server/"},
      {"svn+ssh://u@host/x", "svn+ssh://host/x"},
      // an "@" after the authority is no user-info
      {"http://server/a@b", "http://server/a@b"},
      {"http://server?x=a@b", "http://server?x=a@b"},
      // what stands before the first "://" is no scheme
      {"1http://u@h/x", "1http://u@h/x"},
      {"://u@h", "://u@h"},
      {"/x?u=http://a@b", "/x?u=http://a@b"},
      // relative URL
      {"/emby/Items?api_key=k1", "/emby/Items?api_key=***"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(c.want, redact(c.url));
  }
}

TEST(Redact, OutputIsCutToTheAreaAndNothingPastItIsWritten) {
  const struct {
    const char *url;
    size_t n;
    const char *want;
  } cases[] = {
      {"http://server/x", 10, "http://se"},
      {"http://u:hunter2@server", 12, "http://serv"},
      {"?pw=hunter2", 6, "?pw=*"},
      {"abc", 1, ""},
      {"abc", 3, "ab"},
      {"abc", 4, "abc"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.url);
    char out[32];
    memset(out, 'Z', sizeof out);
    lvemby_redact_into(c.url, out, c.n);
    EXPECT_STREQ(c.want, out);
    for (size_t i = c.n; i < sizeof out; i++) EXPECT_EQ('Z', out[i]) << i;
  }
}

TEST(Redact, ZeroSizeLeavesTheAreaAlone) {
  char out[8] = "keep";
  lvemby_redact_into("http://u:p@server?pw=1", out, 0);
  EXPECT_STREQ("keep", out);
}

TEST(Redact, NullUrlGivesTheEmptyText) {
  char out[8] = "junk";
  lvemby_redact_into(nullptr, out, sizeof out);
  EXPECT_STREQ("", out);
}

// ----- hostile input ------------------------------------------------------------------

// URL-ish pieces with the secret keys, separators and random bytes;
// sometimes thousands of bytes.
support::HostileRecipe hostile_url() {
  static const char *const pieces[] = {
      "http://",
      "HTTP://",
      "://",
      "x-emby-token=",
      "API_KEY=",
      "apikey=",
      "AccessToken=",
      "pw=",
      "Password=",
      "?",
      "&",
      "#",
      "@",
      "/",
      ":",
      "=",
      "a",
      "secret",
      "%3F",
      "\xFF",
  };
  support::HostileRecipe r;
  r.pieces.assign(std::begin(pieces), std::end(pieces));
  r.byte_one_in = 16;
  r.long_min = 500;
  r.long_span = 1500;
  return r;
}

TEST(Redact, HostileInputKeepsTheContract) {
  std::mt19937 rng(977318u);
  const support::HostileRecipe recipe = hostile_url();
  for (int i = 0; i < 4000; i++) {
    std::string url = support::hostile_text(rng, recipe);
    const char *in = url.c_str();
    const size_t len = strlen(in);

    // Twice the length and 16 bytes are always enough (the sizing of the
    // exported redactor rests on this).
    std::string full = redact(url);
    ASSERT_LT(full.size(), 2 * len + 16);
    // Redacting once more changes nothing.
    EXPECT_EQ(full, redact(full)) << in;

    // Any smaller area holds a NUL-terminated prefix of the full result, cut
    // on a character boundary, and nothing is written past it.
    size_t n = rng() % (full.size() + 2);
    std::vector<char> out(n + 8, 'Z');
    lvemby_redact_into(in, out.data(), n);
    if (n == 0) {
      EXPECT_EQ('Z', out[0]);
    } else {
      ASSERT_NE(nullptr, memchr(out.data(), '\0', n));
      std::string got = out.data();
      EXPECT_EQ(full.substr(0, got.size()), got);
      EXPECT_LE(got.size(), n - 1);
      size_t want = n - 1 >= full.size() ? full.size() : lvemby_utf8_cut(full.c_str(), n - 1);
      EXPECT_EQ(want, got.size()) << in;
    }
    for (size_t k = n; k < out.size(); k++) ASSERT_EQ('Z', out[k]);
    if (HasFailure()) {
      ADD_FAILURE() << "case " << i << " of length " << len;
      return;
    }
  }
}

}  // namespace
