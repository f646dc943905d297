// Server base URL normalisation: the canonical form of accepted URLs, every
// rejection with its exact message, the order in which the checks run, the
// length bound, the message buffer, and a run of hostile input.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <random>
#include <set>
#include <string>

#include "lvemby_internal.h"
#include "support.h"

namespace {

// What one call gave: the URL, or the message when it was refused.
struct Outcome {
  bool ok;
  std::string text;
};

Outcome norm(const char *in) {
  char msg[256] = {0};
  char *r;
  int rc = lvemby_norm_base(in, &r, msg, sizeof msg);
  EXPECT_EQ(rc == LVRCH_OK, r != nullptr) << in;
  if (rc != LVRCH_OK) {
    EXPECT_EQ(LVRCH_E_CONFIG, rc) << in;
    return Outcome{false, msg};
  }
  Outcome o{true, r};
  free(r);
  return o;
}

Outcome norm(const std::string &in) { return norm(in.c_str()); }

// `in` is accepted in the canonical form `want`.
void expect_accepted(const std::string &in, const std::string &want) {
  SCOPED_TRACE(in);
  Outcome o = norm(in);
  EXPECT_TRUE(o.ok) << o.text;
  EXPECT_EQ(want, o.text);
}

// `in` (may be NULL) is refused with the message `msg`.
void expect_refused(const char *in, const std::string &msg) {
  SCOPED_TRACE(in ? in : "(null)");
  Outcome o = norm(in);
  EXPECT_FALSE(o.ok) << o.text;
  EXPECT_EQ(msg, o.text);
}

const std::set<std::string> &all_messages() {
  static const std::set<std::string> m = {
      "FullUrl is empty",
      "FullUrl is longer than 2048 bytes",
      "FullUrl contains a space or a control character",
      "FullUrl scheme is not http or https",
      "FullUrl has no host",
      "FullUrl has an unterminated IPv6 literal",
      "FullUrl host is malformed",
      "FullUrl host contains an invalid character",
      "FullUrl host is not ASCII: give it in its ASCII (punycode) form",
      "FullUrl port is invalid",
      "FullUrl port is out of range",
      "FullUrl must not carry a query or a fragment",
      "FullUrl path must not contain '@'",
      "out of memory",
  };
  return m;
}

// ----- accepted URLs ----------------------------------------------------------

struct Accepted {
  const char *in;
  const char *out;
};

TEST(ServerUrlNormalise, AcceptedUrlsTakeTheCanonicalForm) {
  const Accepted cases[] = {
      // blanks and scheme case
      {"  HTTPS://Server:8096/emby/  ", "https://Server:8096/emby"},
      {"HtTp://server", "http://server"},
      {"\thttp://server\t", "http://server"},
      {" \r\n server \n", "http://server"},
      // no scheme: http is assumed
      {"server", "http://server"},
      {"192.168.1.10:8096/emby/", "http://192.168.1.10:8096/emby"},
      // the port exactly as written, default ports kept
      {"http://server:080", "http://server:080"},
      {"http://server:80", "http://server:80"},
      {"https://server:443", "https://server:443"},
      {"http://server:1", "http://server:1"},
      {"http://server:65535", "http://server:65535"},
      // bracketed hosts
      {"http://[::1]:8096/", "http://[::1]:8096"},
      {"http://[::1]", "http://[::1]"},
      {"[fe80::1%25eth0]:8920", "http://[fe80::1%25eth0]:8920"},
      // user-info is dropped up to the last "@" of the authority
      {"http://user:secret@server/x", "http://server/x"},
      {"http://a@b:c@server:81/x", "http://server:81/x"},
      {"https://user@[::1]:8920", "https://[::1]:8920"},
      // trailing slashes go, inner ones stay
      {"http://server/", "http://server"},
      {"http://server///", "http://server"},
      {"http://server//emby//", "http://server//emby"},
      {"http://server/a:b/c://d", "http://server/a:b/c://d"},
      // host bytes: letters keep their case
      {"http://Ser-ver.Example_1~%41", "http://Ser-ver.Example_1~%41"},
      // path bytes outside the URL-safe set are percent-encoded, escapes stay
      {"http://server/n\xC3\xA4s", "http://server/n%C3%A4s"},
      {"http://server/a|b{c}d^e`f[g]", "http://server/a%7Cb%7Bc%7Dd%5Ee%60f%5Bg%5D"},
      {"http://server/%zz/%4", "http://server/%25zz/%254"},
      {"http://server/%41%c3%a9/%", "http://server/%41%c3%a9/%25"},
      {"http://server/-._~!$&'()*+,;=:", "http://server/-._~!$&'()*+,;=:"},
      {"http://server/n%C3%A4s", "http://server/n%C3%A4s"},
      {"https://xn--caf-dma.example:8096/\xC3\xA9:x/", "https://xn--caf-dma.example:8096/%C3%A9:x"},
  };
  for (const Accepted &c : cases) expect_accepted(c.in, c.out);
}

// ----- refused URLs -------------------------------------------------------------

struct Refused {
  const char *in;
  const char *msg;
};

TEST(ServerUrlNormalise, RefusedUrlsGiveTheirMessage) {
  const char *empty = "FullUrl is empty";
  const char *space = "FullUrl contains a space or a control character";
  const char *scheme = "FullUrl scheme is not http or https";
  const char *no_host = "FullUrl has no host";
  const char *unterminated = "FullUrl has an unterminated IPv6 literal";
  const char *malformed = "FullUrl host is malformed";
  const char *bad_host = "FullUrl host contains an invalid character";
  const char *not_ascii = "FullUrl host is not ASCII: give it in its ASCII (punycode) form";
  const char *port_invalid = "FullUrl port is invalid";
  const char *port_range = "FullUrl port is out of range";
  const char *query = "FullUrl must not carry a query or a fragment";
  const char *at = "FullUrl path must not contain '@'";
  const Refused cases[] = {
      {nullptr, empty},
      {"", empty},
      {" \t\r\n ", empty},
      {"http://ser ver", space},
      {"http://ser\tver", space},
      {"http://server/a\"b", space},
      {"http://server/<x>", space},
      {"http://server/a\\b", space},
      {"http://server/\x7f", space},
      {"http://server\x01", space},
      {"http://caf\xC3\xA9.example/m\xC3\xBCsik", not_ascii},
      {"http://nas%zz.example", bad_host},
      {"http://nas%4", bad_host},
      {"http://[fe80::1%zz]", bad_host},
      {"http://[::\xC3\xA9]:8096", not_ascii},
      {"http://[::1{}]:8096", bad_host},
      {"http://[::1|x]", bad_host},
      {"http://[[::1]", bad_host},
      {"\vhttp://server", space},  // only space, TAB, LF and CR are trimmed
      {"ftp://server", scheme},
      {"HTTPX://server", scheme},
      {"server/x?u=http://y", scheme},
      {"://server", scheme},
      {"http://", no_host},
      {"http://:8096", no_host},
      {"//server", no_host},
      {"http:///x", no_host},
      {"http://user@", no_host},
      {"http://user@:80", no_host},
      {"http://[::1", unterminated},
      {"http://[::1/x]", unterminated},
      {"http://[::1]x", malformed},
      {"http://[::1]]", malformed},
      {"http://ser$ver", bad_host},
      {"http://ser[ver", bad_host},
      {"http://a]b", bad_host},
      {"http://ser^ver:80", bad_host},
      {"http://server:0", port_range},
      {"http://server:00000", port_range},
      {"http://server:65536", port_range},
      {"http://server:99999", port_range},
      {"http://[::1]:0", port_range},
      {"http://server:123456", port_invalid},
      {"http://server:", port_invalid},
      {"http://server:/x", port_invalid},
      {"http://server:8a", port_invalid},
      {"http://server:80:81", port_invalid},
      {"http://server:+80", port_invalid},
      {"http://server:-1", port_invalid},
      {"http://[::1]:", port_invalid},
      {"http://server/x?y=1", query},
      {"http://server?x", query},
      {"http://server#top", query},
      {"http://server/#", query},
      {"http://server/a@b", at},
      {"http://server/a/@", at},
  };
  for (const Refused &c : cases) expect_refused(c.in, c.msg);
}

// Each input fails two checks; the message is that of the one that runs first.
TEST(ServerUrlNormalise, TheEarlierCheckDecides) {
  const struct {
    std::string in;
    const char *msg;
  } cases[] = {
      {"http://a" + std::string(2041, 'b') + " c", "FullUrl is longer than 2048 bytes"},
      {"ftp://ser ver", "FullUrl contains a space or a control character"},
      {"ftp://", "FullUrl scheme is not http or https"},
      {"http://:80/x?y#z@", "FullUrl has no host"},
      {"http://[::1/x?y", "FullUrl has an unterminated IPv6 literal"},
      {"http://[::1]x:99999/?y", "FullUrl host is malformed"},
      {"http://ser$ver:99999/?y", "FullUrl host contains an invalid character"},
      {"http://server:8a/?y", "FullUrl port is invalid"},
      {"http://server:0/?y", "FullUrl port is out of range"},
      {"http://server/x?y@z", "FullUrl must not carry a query or a fragment"},
  };
  for (const auto &c : cases) expect_refused(c.in.c_str(), c.msg);
}

TEST(ServerUrlNormalise, LengthIsBoundAt2048TrimmedBytes) {
  const std::string exact = "http://" + std::string(2041, 'a');  // 2048 bytes
  ASSERT_EQ(2048u, exact.size());
  const std::string over = exact + "a";

  expect_accepted(exact, exact);
  // The blanks around the text are not counted.
  expect_accepted(" \t\n" + exact + "\r\n \t", exact);
  expect_refused(over.c_str(), "FullUrl is longer than 2048 bytes");
}

// ----- message buffer -------------------------------------------------------------

TEST(ServerUrlNormalise, SuccessLeavesTheMessageBufferUntouched) {
  char msg[64];
  memset(msg, 'Z', sizeof msg);
  char *r;
  ASSERT_EQ(LVRCH_OK, lvemby_norm_base("http://user@server:81/emby/", &r, msg, sizeof msg));
  ASSERT_NE(nullptr, r);
  EXPECT_STREQ("http://server:81/emby", r);
  free(r);
  for (char c : msg) ASSERT_EQ('Z', c);
}

TEST(ServerUrlNormalise, MessageIsCutToTheBufferSize) {
  char msg[8];
  memset(msg, 'Z', sizeof msg);
  char *r = nullptr;
  EXPECT_EQ(LVRCH_E_CONFIG, lvemby_norm_base("ftp://x", &r, msg, 5));
  EXPECT_EQ(nullptr, r);
  EXPECT_STREQ("Full", msg);
  EXPECT_EQ('Z', msg[5]);

  // A size of zero writes nothing at all, and the URL is still refused.
  memset(msg, 'Z', sizeof msg);
  EXPECT_EQ(LVRCH_E_CONFIG, lvemby_norm_base("ftp://x", &r, msg, 0));
  EXPECT_EQ(nullptr, r);
  for (char c : msg) EXPECT_EQ('Z', c);
}

// ----- hostile input ------------------------------------------------------------------

// A scheme or none, URL-ish pieces and now and then a random byte,
// sometimes with blanks around it and sometimes thousands of bytes long.
support::HostileRecipe hostile_url() {
  static const char *const pieces[] = {
      "[", "]",     ":", "@", "/",        "//",   "?", "#", "%",    "80",
      "0", "65536", "a", "Z", "\xC3\xA9", "\xFF", "-", ".", "host", "http://",
  };
  static const char *const schemes[] = {"", "", "http://", "HTTPS://", "hTTp://", "ftp://"};
  support::HostileRecipe r;
  r.heads.assign(std::begin(schemes), std::end(schemes));
  r.pieces.assign(std::begin(pieces), std::end(pieces));
  r.byte_one_in = 24;
  r.long_min = 1000;
  r.long_span = 1200;
  r.blanks = true;
  return r;
}

// The properties that every accepted URL has.
void expect_canonical(const std::string &url) {
  ASSERT_TRUE(url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0) << url;
  EXPECT_NE('/', url.back()) << url;
  EXPECT_EQ(std::string::npos, url.find_first_of("?#@\"<>\\")) << url;
  for (unsigned char c : url) ASSERT_TRUE(c > 0x20 && c != 0x7F) << url;
  // A canonical URL of at most 2048 bytes is its own canonical form.
  if (url.size() <= 2048) {
    EXPECT_EQ(url, norm(url).text);
  }
}

TEST(ServerUrlNormalise, HostileInputKeepsTheContract) {
  std::mt19937 rng(20240611u);
  const support::HostileRecipe recipe = hostile_url();
  for (int i = 0; i < 4000; i++) {
    std::string in = support::hostile_text(rng, recipe);
    char msg[128];
    memset(msg, 'Z', sizeof msg);
    char *r;
    int rc = lvemby_norm_base(in.c_str(), &r, msg, sizeof msg);
    ASSERT_EQ(rc == LVRCH_OK, r != nullptr) << in;
    if (r) {
      // Success writes no message.
      for (char c : msg) ASSERT_EQ('Z', c);
      expect_canonical(r);
      free(r);
    } else {
      ASSERT_NE(nullptr, memchr(msg, '\0', sizeof msg));
      EXPECT_EQ(1u, all_messages().count(msg)) << msg;
    }
    if (HasFailure()) {
      ADD_FAILURE() << "case " << i << " of length " << in.size();
      return;
    }
  }
}

}  // namespace
