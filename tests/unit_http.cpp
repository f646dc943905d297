// The HTTP exchange (lvemby_http) against the transport contract, the
// one-line rule for bodies and error texts, the status mapping, the
// "answered HTTP" message. (The fake transport's table: unit_fake.cpp.)
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <yyjson.h>

#include "lvemby_internal.h"
#include "support.h"

namespace {

// The outcome of one lvemby_http call.
struct Exchange {
  int rc;
  lvemby_resp r;
  std::string msg;
};

Exchange exchange(const corvane_io *io, const std::string &url, const char *body_json) {
  Exchange x{};
  char msg[768] = {0};
  x.rc = lvemby_http(io, url.c_str(), body_json, nullptr, &x.r, msg, sizeof msg);
  x.msg = msg;
  return x;
}

// lvemby_http through the table of `t`.
Exchange exchange(support::CountingTransport &t, const std::string &url, const char *body_json) {
  corvane_io io = t.table();
  return exchange(&io, url, body_json);
}

// Scripts `t` to return `rc` and hand out `body` and `error` (NULL: none).
void script(support::CountingTransport &t, int rc, const char *body, const char *error) {
  t.rc = rc;
  t.body = body;
  t.error = error;
}

void expect_empty(const lvemby_resp &r) {
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.body, nullptr);
  EXPECT_EQ(r.len, 0u);
}

// ----- transport table --------------------------------------------------

TEST(HttpExchange, MissingTableOrRequestFunctionIsNoTransport) {
  support::CountingTransport t;
  corvane_io no_post = t.table();
  no_post.http_post = nullptr;
  corvane_io no_get = t.table();
  no_get.http_get = nullptr;

  struct Case {
    const char *name;
    const corvane_io *io;
    const char *body_json;
  } cases[] = {
      {"null table", nullptr, nullptr},
      {"GET without http_post", &no_post, nullptr},
      {"POST without http_get", &no_get, "{}"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Exchange x = exchange(c.io, "http://nas/Items", c.body_json);
    EXPECT_EQ(x.rc, -1);
    EXPECT_EQ(x.msg, "no transport");
    expect_empty(x.r);
  }
  EXPECT_TRUE(t.calls.empty());
}

TEST(HttpExchange, UrlOf8192BytesIsSentAndOneMoreByteIsRefused) {
  const std::string head = "http://nas/Items?q=";
  const std::string at_limit = head + std::string(8192 - head.size(), 'a');
  ASSERT_EQ(at_limit.size(), 8192u);

  support::CountingTransport t;
  Exchange ok = exchange(t, at_limit, nullptr);
  EXPECT_EQ(ok.rc, 0) << ok.msg;
  ASSERT_EQ(t.calls.size(), 1u);
  EXPECT_EQ(t.calls[0].url, at_limit);
  lvemby_resp_free(&ok.r);

  for (const char *body_json : {static_cast<const char *>(nullptr), "{}"}) {
    Exchange x = exchange(t, at_limit + "a", body_json);
    EXPECT_EQ(x.rc, -1);
    EXPECT_EQ(x.msg, "request URL longer than 8 KiB");
    expect_empty(x.r);
  }
  EXPECT_EQ(t.calls.size(), 1u);
  EXPECT_EQ(t.released, t.handed_out);
}

TEST(HttpExchange, PostSendsBodyAsJsonAndGetSendsNone) {
  support::CountingTransport t;
  Exchange post = exchange(t, "http://nas/Users/AuthenticateByName", "{\"Username\":\"a\"}");
  Exchange get = exchange(t, "http://nas/Items", nullptr);
  ASSERT_EQ(post.rc, 0) << post.msg;
  ASSERT_EQ(get.rc, 0) << get.msg;
  lvemby_resp_free(&post.r);
  lvemby_resp_free(&get.r);

  ASSERT_EQ(t.calls.size(), 2u);
  EXPECT_EQ(t.calls[0].method, "POST");
  EXPECT_EQ(t.calls[0].url, "http://nas/Users/AuthenticateByName");
  EXPECT_EQ(t.calls[0].body, "{\"Username\":\"a\"}");
  EXPECT_EQ(t.calls[0].content_type, "application/json");
  EXPECT_EQ(t.calls[1].method, "GET");
  EXPECT_EQ(t.calls[1].url, "http://nas/Items");
}

// ----- failures -----------------------------------------------------------

TEST(HttpExchange, TransportFailureReleasesEverythingAndNamesTheRedactedUrl) {
  const std::string url = "http://bob:hunter22@nas:8096/Items?api_key=SECRETKEY&Limit=5";
  const std::string shown = "http://nas:8096/Items?api_key=***&Limit=5";
  struct Case {
    const char *name;
    const char *body_json;  // NULL: GET
    int rc;
    const char *body;
    const char *error;
    std::string expected;
  } cases[] = {
      {"non-zero with body and error", nullptr, 7, "{\"ignored\":1}", "connection refused",
       "GET " + shown + ": connection refused"},
      {"error text reduced to its first line", "{}", -1, nullptr,
       "\r\nconnection refused\nat socket.c:12", "POST " + shown + ": connection refused"},
      {"zero return without a body", nullptr, 0, nullptr, nullptr,
       "GET " + shown + ": transport failure"},
      {"zero return without a body but with an error", nullptr, 0, nullptr, "timed out",
       "GET " + shown + ": timed out"},
      {"non-zero without any text", nullptr, 1, nullptr, nullptr,
       "GET " + shown + ": transport failure"},
      {"empty error text", nullptr, 1, nullptr, "", "GET " + shown + ": "},
      {"blank first line of the error", nullptr, 1, "x", " \t \nsecond", "GET " + shown + ": "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    support::CountingTransport t;
    script(t, c.rc, c.body, c.error);
    Exchange x = exchange(t, url, c.body_json);
    EXPECT_EQ(x.rc, -1);
    EXPECT_EQ(x.msg, c.expected);
    EXPECT_EQ(x.msg.find("SECRETKEY"), std::string::npos);
    EXPECT_EQ(x.msg.find("hunter22"), std::string::npos);
    expect_empty(x.r);
    EXPECT_EQ(t.calls.size(), 1u);
    EXPECT_EQ(t.released, t.handed_out);
  }
}

TEST(HttpExchange, FailureMessageIsCutToTheCallersBuffer) {
  support::CountingTransport t;
  t.rc = 1;
  t.error = "connection refused";
  corvane_io io = t.table();
  char msg[12];
  memset(msg, 'X', sizeof msg);
  lvemby_resp r;
  EXPECT_EQ(lvemby_http(&io, "http://nas/Items", nullptr, nullptr, &r, msg, sizeof msg), -1);
  EXPECT_STREQ(msg, "GET http://");
  EXPECT_EQ(t.released, 2);
}

// ----- successful exchanges ----------------------------------------------

TEST(HttpExchange, ResponseIsTheLibrarysOwnCopyWithAnyStatus) {
  struct Case {
    const char *body;
    const char *error;
    long code;
  } cases[] = {
      {"{\"Items\":[]}", nullptr, 200},
      {"", nullptr, 204},  // an empty body is an answer, not a failure
      {"Service Unavailable", "ignored on success", 503},
      {"x", nullptr, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.body);
    support::CountingTransport t;
    script(t, 0, c.body, c.error);
    t.code = c.code;
    Exchange x = exchange(t, "http://nas/Items", nullptr);
    ASSERT_EQ(x.rc, 0) << x.msg;
    EXPECT_EQ(x.r.code, c.code);
    ASSERT_NE(x.r.body, nullptr);
    EXPECT_STREQ(x.r.body, c.body);
    EXPECT_EQ(x.r.len, strlen(c.body));
    // The transport's texts are gone already; the record owns its copy.
    EXPECT_EQ(t.released, t.handed_out);
    lvemby_resp_free(&x.r);
    expect_empty(x.r);
    lvemby_resp_free(&x.r);  // harmless a second time
  }
}

// The body is read in place, so the record's block goes LVEMBY_READ_PADDING
// zero bytes past its NUL, whether the body was copied (free_buf) or taken
// over from malloc() (none); AddressSanitizer reports a shorter block.
TEST(HttpExchange, BodyCarriesZeroPaddingForReadingInPlace) {
  const std::string long_body = "[" + std::string(300000, '1') + "]";
  for (bool with_free_buf : {true, false}) {
    for (const char *body : {"", "{\"Items\":[]}", long_body.c_str()}) {
      SCOPED_TRACE(std::string(with_free_buf ? "free_buf, " : "free, ") + body[0]);
      support::CountingTransport t;
      t.with_free_buf = with_free_buf;
      script(t, 0, body, "ignored on success");
      Exchange x = exchange(t, "http://nas/Items", nullptr);
      ASSERT_EQ(x.rc, 0) << x.msg;
      ASSERT_EQ(x.r.len, strlen(body));
      EXPECT_EQ(memcmp(x.r.body, body, x.r.len + 1), 0);
      for (size_t i = 1; i <= LVEMBY_READ_PADDING; i++) EXPECT_EQ(x.r.body[x.r.len + i], '\0') << i;
      EXPECT_EQ(t.released, with_free_buf ? t.handed_out : 0);
      lvemby_resp_free(&x.r);
    }
  }
}

// A transport of its own: checks that the out-variables arrive cleared and
// hands out a body with a NUL byte inside, released through free_buf.
struct InnerNulTransport {
  bool outs_cleared = false;
  int released = 0;

  static int get(void *ctx, const char *, char **b, long *code, char **e) {
    auto *self = static_cast<InnerNulTransport *>(ctx);
    self->outs_cleared = *b == nullptr && *code == 0 && *e == nullptr;
    static const char text[] = "head\0tail";
    *b = static_cast<char *>(malloc(sizeof text));
    memcpy(*b, text, sizeof text);
    *code = 200;
    return 0;
  }
  static int post(void *ctx, const char *url, const char *, const char *, char **b, long *code,
                  char **e) {
    return get(ctx, url, b, code, e);
  }
  static void release(void *ctx, void *p) {
    static_cast<InnerNulTransport *>(ctx)->released++;
    free(p);
  }
};

TEST(HttpExchange, BodyEndsAtItsFirstNulByte) {
  InnerNulTransport t;
  corvane_io io = {&t, &InnerNulTransport::get, &InnerNulTransport::post,
                   &InnerNulTransport::release};
  Exchange x = exchange(&io, "http://nas/Items", nullptr);
  ASSERT_EQ(x.rc, 0) << x.msg;
  EXPECT_TRUE(t.outs_cleared);
  EXPECT_EQ(x.r.len, 4u);
  EXPECT_STREQ(x.r.body, "head");
  EXPECT_EQ(t.released, 1);
  lvemby_resp_free(&x.r);
}

// Without free_buf the texts must go to free(); LeakSanitizer reports any
// that stays behind, and free_buf cannot be reached at all.
TEST(HttpExchange, TableWithoutFreeBufReleasesWithFree) {
  struct Case {
    const char *name;
    int rc;
    const char *body_json;
  } cases[] = {{"success", 0, nullptr}, {"failure", 5, nullptr}, {"POST failure", 5, "{}"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    support::CountingTransport t;
    t.with_free_buf = false;
    script(t, c.rc, "{\"Id\":\"1\"}", "reset by peer");
    ASSERT_EQ(t.table().free_buf, nullptr);
    Exchange x = exchange(t, "http://nas/Items", c.body_json);
    EXPECT_EQ(x.rc, c.rc == 0 ? 0 : -1);
    EXPECT_EQ(t.handed_out, 2);
    EXPECT_EQ(t.released, 0);
    lvemby_resp_free(&x.r);
  }
}

// ----- one-line rule ------------------------------------------------------

TEST(BodyLine, KeepsTheCleanedFirstLine) {
  struct Case {
    const char *name;
    std::string body;
    size_t n;
    std::string expected;
  } cases[] = {
      {"leading line ends skipped", "\r\n\n\rfirst\nsecond", 200, "first"},
      {"second line dropped", "one\r\ntwo", 200, "one"},
      {"300 printable characters", std::string(300, 'x'), 200, std::string(160, 'x')},
      {"tab and non-ASCII bytes",
       "a\tb\xC3\xA9"
       "c",
       200, "a b  c"},
      {"DEL and other controls",
       "a\x7F"
       "b\x01"
       "c",
       200, "a b c"},
      {"trailing blanks removed", "text \t \nmore", 200, "text"},
      {"leading blanks stay", "  lead", 200, "  lead"},
      {"first line of only blanks", " \t  \nsecond", 200, ""},
      {"only line ends", "\r\n\r\n", 200, ""},
      {"empty", "", 200, ""},
      {"small area keeps room for the NUL", "abcdef", 4, "abc"},
      {"cut, then trailing blanks removed", "ab   cd", 5, "ab"},
      {"area of one byte", "abc", 1, ""},
      {"limit counts characters, not bytes read", "\n\n" + std::string(170, 'y'), 200,
       std::string(160, 'y')},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    char out[256];
    memset(out, 'Z', sizeof out);
    lvemby_line(c.body.c_str(), nullptr, out, c.n);
    EXPECT_EQ(std::string(out), c.expected);
  }
}

TEST(BodyLine, NullBodyIsEmptyAndZeroSizeWritesNothing) {
  char out[8];
  memset(out, 'Z', sizeof out);
  lvemby_line(nullptr, nullptr, out, sizeof out);
  EXPECT_STREQ(out, "");

  memset(out, 'Z', sizeof out);
  lvemby_line("text", nullptr, out, 0);
  EXPECT_EQ(out[0], 'Z');
}

// ----- status mapping and message ---------------------------------------

// Secrets are masked before the line is cut, so no cut (by the 160-character
// limit, the line end or the area) leaves the first bytes of one.
TEST(BodyLine, SecretsAreMaskedBeforeTheCut) {
  const lvemby_secrets sec = {{"hunter22pw", "a+b/c", "ab\ncd", "k%25y%41"}};
  const lvemby_secrets lead = {{"\r\nHunter2-secret-pw", nullptr, nullptr, nullptr}};
  const std::string x155(155, 'x'), x158(158, 'x');
  const struct {
    std::string text;
    size_t n;
    std::string want;
  } cases[] = {
      {x155 + "hunter22pw tail", 200, x155 + "*** t"},
      {x158 + "hunter22pw", 200, x158 + "**"},
      {"pw hunter22pw", 6, "pw **"},
      {"pw hunte", 200, "pw ***"},  // the text may have been cut in the secret
      {"pw hun", 200, "pw hun"},    // 3 bytes: too short to tell
      {"\nhunter22pw then", 200, "*** then"},
      {"key a%2Bb%2fc!", 200, "key ***!"},
      {"key k%2525y%2541.", 200, "key ***."},
      {x155 + "k%2525y%2541", 200, x155 + "***"},
      {"split ab\ncd here", 200, "split *** here"},
      {"\r\nhunter22pwhunter22pw", 200, "******"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<char> out(c.n, 'Z');
    lvemby_line(c.text.c_str(), &sec, out.data(), c.n);
    EXPECT_EQ(c.want, std::string(out.data()));
  }
  // A secret that begins with line ends is looked for before they are
  // skipped.
  char out[LVEMBY_LINE_SIZE];
  lvemby_line("\r\nHunter2-secret-pw tail", &lead, out, sizeof out);
  EXPECT_STREQ("*** tail", out);
  lvemby_line("\r\n\r\nHunter2-secret-pw tail", &lead, out, sizeof out);
  EXPECT_STREQ("*** tail", out);
}

// A secret far longer than a machine word, most of whose bytes are "%" that
// the text writes now plain, now as "%25": every way of reading it is
// followed to its end, across the words that track them.
TEST(BodyLine, LongSecretsFullOfPercentAreFollowedWhole) {
  std::string secret, text = "x ";
  for (int i = 0; i < 700; i++) {
    secret += "%25";
    text += i % 2 ? "%2525" : "%25";  // the "%" encoded, or all three bytes plain
  }
  secret += "z";
  const lvemby_secrets sec = {{secret.c_str(), nullptr, nullptr, nullptr}};
  const struct {
    std::string text, want;
  } cases[] = {
      {text + "z end", "x *** end"},
      {text + "y end", text.substr(0, 160)},  // the last byte differs: no copy
  };
  for (const auto &c : cases) {
    char out[200];
    lvemby_line(c.text.c_str(), &sec, out, sizeof out);
    EXPECT_EQ(c.want, out);
  }
}

TEST(MapStatus, EveryClassOfStatus) {
  struct Case {
    long code;
    int not_found;
    int expected;
  } cases[] = {
      {200, LVRCH_E_NOTFOUND, LVRCH_OK},         {299, LVRCH_E_NOTFOUND, LVRCH_OK},
      {199, LVRCH_E_NOTFOUND, LVRCH_E_PROTOCOL}, {1, LVRCH_E_NOTFOUND, LVRCH_E_PROTOCOL},
      {300, LVRCH_E_NOTFOUND, LVRCH_E_PROTOCOL}, {400, LVRCH_E_NOTFOUND, LVRCH_E_PROTOCOL},
      {405, LVRCH_E_NOTFOUND, LVRCH_E_PROTOCOL}, {-1, LVRCH_E_NOTFOUND, LVRCH_E_PROTOCOL},
      {401, LVRCH_E_NOTFOUND, LVRCH_E_AUTH},     {403, LVRCH_E_NOTFOUND, LVRCH_E_AUTH},
      {404, LVRCH_E_NOTFOUND, LVRCH_E_NOTFOUND}, {410, LVRCH_E_NOTFOUND, LVRCH_E_NOTFOUND},
      {404, LVRCH_E_CONFIG, LVRCH_E_CONFIG},     {410, LVRCH_E_PROTOCOL, LVRCH_E_PROTOCOL},
      {429, LVRCH_E_NOTFOUND, LVRCH_E_RATE},     {0, LVRCH_E_NOTFOUND, LVRCH_E_NETWORK},
      {408, LVRCH_E_NOTFOUND, LVRCH_E_NETWORK},  {500, LVRCH_E_NOTFOUND, LVRCH_E_NETWORK},
      {599, LVRCH_E_NOTFOUND, LVRCH_E_NETWORK},  {600, LVRCH_E_NOTFOUND, LVRCH_E_NETWORK},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(lvemby_map_status(c.code, c.not_found), c.expected)
        << "HTTP " << c.code << ", not-found code " << c.not_found;
  }
}

TEST(FailStatus, NamesLabelRedactedUrlStatusAndFirstLine) {
  struct Case {
    const char *name;
    const char *what;
    const char *url;
    long code;
    const char *body;
    const char *expected;
  } cases[] = {
      {"with a first line", "login", "http://nas/Users/AuthenticateByName", 401,
       "\r\nInvalid username or password.\nsecond",
       "login: http://nas/Users/AuthenticateByName answered HTTP 401: Invalid username or "
       "password."},
      {"without a body", "lookup", "http://nas/Items?Ids=7", 404, nullptr,
       "lookup: http://nas/Items?Ids=7 answered HTTP 404"},
      {"empty body", "list", "http://nas/Items", 500, "",
       "list: http://nas/Items answered HTTP 500"},
      {"blank first line", "item", "http://nas/Items", 400, "   \nnot looked at",
       "item: http://nas/Items answered HTTP 400"},
      {"secrets in the URL", "APIKey check",
       "http://u:pass1234@nas/System/Info?api_key=KEY123456&X-Emby-Token=TOK987", 401, "no",
       "APIKey check: http://nas/System/Info?api_key=***&X-Emby-Token=*** answered HTTP 401: "
       "no"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    char *body = lvemby_strdup(c.body);
    lvemby_resp r = {c.code, body, body ? strlen(body) : 0, nullptr};
    char msg[768];
    EXPECT_EQ(LVRCH_E_PROTOCOL,
              fail_status(LVRCH_E_PROTOCOL, c.what, c.url, &r, nullptr, msg, sizeof msg));
    EXPECT_STREQ(msg, c.expected);
    free(body);
  }
}

// ----- memory kept across a listing's pages -----------------------------

// While a listing's kept block holds a page's body or document, the next
// response or read gets a block of its own, so that two never share one
// (no caller keeps two pages today); handed back, the kept blocks serve the
// next page.
TEST(PageMemory, ABusyBlockIsNeverHandedOutAgain) {
  support::CountingTransport t;
  corvane_io io = t.table();
  lvemby_page_mem mem = {};
  char msg[256] = {0};
  const char *pages[] = {"{\"Items\":[1,2,3]}", "{\"Name\":\"second\"}"};
  lvemby_resp r[2];
  yyjson_doc *doc[2];
  auto fetch = [&](const char *page, lvemby_resp *resp, yyjson_doc **d) {
    t.body = page;
    ASSERT_EQ(
        0, lvemby_http_kept(&io, "http://nas/Items", nullptr, nullptr, &mem, resp, msg, sizeof msg))
        << msg;
    ASSERT_EQ(1, lvemby_json_read_kept(resp->body, resp->len, &mem, d, msg, sizeof msg)) << msg;
  };
  for (int i = 0; i < 2; i++) fetch(pages[i], &r[i], &doc[i]);
  EXPECT_EQ(r[0].kept, &mem);
  EXPECT_EQ(r[1].kept, nullptr);
  EXPECT_NE(r[0].body, r[1].body);
  yyjson_val *first = yyjson_doc_get_root(doc[0]), *second = yyjson_doc_get_root(doc[1]);
  EXPECT_EQ(yyjson_arr_size(yyjson_obj_get(first, "Items")), 3u);
  EXPECT_EQ(yyjson_obj_get(first, "Name"), nullptr);
  EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(second, "Name")), "second");
  for (int i = 0; i < 2; i++) {
    yyjson_doc_free(doc[i]);
    lvemby_resp_free(&r[i]);
  }
  EXPECT_FALSE(mem.doc_busy || mem.body_busy);

  const void *kept_doc = mem.doc;
  const char *kept_body = mem.body;
  fetch(pages[1], &r[0], &doc[0]);
  EXPECT_EQ(r[0].body, kept_body);
  EXPECT_TRUE(mem.doc_busy && mem.doc == kept_doc);
  yyjson_doc_free(doc[0]);
  lvemby_resp_free(&r[0]);
  lvemby_page_mem_free(&mem);
  EXPECT_EQ(t.handed_out, t.released);
}

}  // namespace
