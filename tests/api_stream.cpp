// Stream resolution through lvemby_stream_url and the handler table's
// stream_url entry: the entry and settings checks, the item lookup, the
// PlaybackInfo request with its POST retry, and the exact stream document
// with its size, container and media source fallbacks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lvrch.h"
#include "support.h"

namespace {

using support::kBase;
// Logs in against a scripted fake server, resolves one film and compares the whole answer text.
// The user id and token here are what the scripted log-in hands out, and the URL helpers below
// build them into each scripted request, so a change to either must reach both the answers and the
// expected documents.
const char *kUid = "42";
const char *kToken = "tok";
// Tests expect this body word for word behind "answered HTTP 404: ", so it is kept in one place
// for the scripted answer and the expected message.
const char *kNotFound = support::not_found_body();
const char *kNoEntryId = "entry has no Emby item id (\"id\", \"path\" or \"Key\")";

// alice's settings at kBase, with "EmbyTree" when `tree` is not empty.
std::string user_settings(const std::string &tree = "") {
  return support::user_settings(kBase, support::default_user(), support::default_password(),
                                support::tree_member(tree));
}

// Request URLs without the token; `uid` empty leaves out "UserId".
std::string lookup_url(const std::string &uid = kUid) {
  // Item 123 is fixed here and in playback_url, so an entry meant to resolve must carry the id
  // "123".
  return support::lookup_url(kBase, uid, "123");
}
std::string playback_url(const std::string &uid = kUid) {
  return support::playback_url(kBase, uid, "123");
}
// Kept apart from the URL builders because two forms are needed: the fake server is scripted with
// the token in the URL, while error messages quote the URL without it.
std::string with_token(const std::string &url, const std::string &token = kToken) {
  return support::with_token(url, token);
}

// Size and container differ on purpose from those in kSources (1024 and "avi" against 2048 and
// "mkv"), so an expected document shows which answer each value was taken from.
const char *kFilm =
    "{\"Items\":[{\"Id\":\"123\",\"Name\":\"Film\",\"Size\":1024,\"Container\":\"avi\"}]}";
const char *kSources = "{\"MediaSources\":[{\"Id\":\"ms1\",\"Size\":2048,\"Container\":\"mkv\"}]}";

// Puts the same text into the URL and the header, so it fits only tokens that need no
// percent-encoding. A key such as "key+one" differs between the two places, and its test spells
// the document out. `tail` starts at "size" and brings no leading comma or closing brace.
std::string document(const std::string &token, const std::string &tail) {
  return "{\"url\":\"http://nas:8096/videos/123/stream?static=true&api_key=" + token +
         "\",\"headers\":{\"X-Emby-Token\":\"" + token + "\"},\"id\":\"123\",\"name\":\"Film\"," +
         tail + "}";
}

// A logged-in user (42, token "tok") whose item 123 answers `lookup` and
// whose PlaybackInfo GET answers `code` with `body`.
void serve(support::FakeServer &fake, const std::string &lookup, int code,
           const std::string &body) {
  // These three answers match the three requests of a plain resolution: log-in, lookup,
  // PlaybackInfo. Tests rely on that when they expect a total of 3.
  fake.login(kBase, kToken, kUid);
  fake.get(with_token(lookup_url()), 200, lookup);
  fake.get(with_token(playback_url()), code, body);
}

// Used to show that resolution stopped at the lookup, so it has to count at the URL with the
// token, the form in which requests are sent.
int playback_requests(const support::FakeServer &fake) {
  return fake.calls(nullptr, with_token(playback_url()));
}

TEST(StreamResolution, FilmResolvesToTheDirectStreamDocument) {
  support::FakeServer fake;
  serve(fake, kFilm, 200, kSources);

  // The entry is an item as a listing returned it.
  const std::string entry =
      "{\"name\":\"Film\",\"path\":\"123\",\"folder\":false,\"kind\":\"file\",\"size\":1024,"
      "\"mtime_ms\":-1,\"id\":\"123\",\"parent_id\":null}";
  support::Answer a = support::stream(user_settings(), entry);
  ASSERT_EQ(a.rc, LVRCH_OK) << a.error;
  // The entry and the lookup both say 1024, yet 2048 is expected: the media source's size wins
  // over them. Member order matters too, since the text is compared as a whole.
  EXPECT_EQ(a.json,
            "{\"url\":\"http://nas:8096/videos/123/stream?static=true&api_key=tok\","
            "\"headers\":{\"X-Emby-Token\":\"tok\"},\"id\":\"123\",\"name\":\"Film\","
            "\"size\":2048,\"container\":\"mkv\",\"media_source_id\":\"ms1\"}");
  EXPECT_EQ(a.result, a.json);
  EXPECT_EQ(fake.calls("GET", with_token(lookup_url())), 1);
  EXPECT_EQ(fake.calls("GET", with_token(playback_url())), 1);
  EXPECT_EQ(fake.calls("POST", with_token(playback_url())), 0);
  // One log-in, one lookup and one PlaybackInfo GET; a fourth request would mean a needless retry
  // or a second log-in.
  EXPECT_EQ(fake.total(), 3);
}

TEST(StreamEntry, EntryAndSettingsErrorsNeedNoTransport) {
  // The rows fix the order of the checks. With both inputs bad, the settings error wins; with good
  // settings, the entry is judged next; only when both pass does the call get as far as "no
  // transport". An entry that is not JSON and one whose id is "x/123" get the same message, while
  // a null entry has its own.
  struct Case {
    const char *name;
    std::string settings;
    const char *entry;
    int rc;
    std::string error;
  } cases[] = {
      {"no id, settings not JSON", "{UserName:", "{\"name\":\"x\"}", LVRCH_E_CONFIG,
       "settings are not a JSON object"},
      {"id, settings not JSON", "[]", "{\"id\":\"123\"}", LVRCH_E_CONFIG,
       "settings are not a JSON object"},
      {"no id, valid settings", user_settings(), "{\"id\":\"x/123\",\"name\":\"Film\"}",
       LVRCH_E_NOTFOUND, kNoEntryId},
      {"entry not JSON, valid settings", user_settings(), "123 Film", LVRCH_E_NOTFOUND, kNoEntryId},
      {"null entry, valid settings", user_settings(), nullptr, LVRCH_E_NOTFOUND, "entry is NULL"},
      {"id, valid settings", user_settings(), "{\"id\":\"123\"}", LVRCH_E_NETWORK, "no transport"},
  };
  const lvrch_handler *h = lvrch_get();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> out(4096);
    // Called through the handler table, not the support wrapper, so the test sees the caller's own
    // buffer. That buffer must be large enough for the whole error envelope, because it is
    // compared in full.
    int rc = h->stream_url(nullptr, c.settings.c_str(), c.entry, out.data(), (int)out.size());
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(std::string(lvemby_last_error()), c.error);
    // A failure is reported twice with the same text: plain as the thread's last error and wrapped
    // in the envelope in the output buffer.
    EXPECT_EQ(std::string(out.data()), support::envelope(c.error));
  }
}

TEST(StreamEntry, EntryWithoutIdSendsNoRequestEvenWithATransport) {
  support::FakeServer fake;
  fake.login(kBase, kToken, kUid);
  // The path contains "123" but is a file path, not an item id, and digits inside it must not be
  // picked out. The log-in is scripted to succeed, so the count of zero shows that the entry is
  // refused before even a log-in is sent.
  support::Answer a = support::stream(user_settings(), "{\"path\":\"/films/123.mkv\"}");
  EXPECT_EQ(a.rc, LVRCH_E_NOTFOUND);
  EXPECT_EQ(a.error, kNoEntryId);
  EXPECT_EQ(lvemby_fake_calls(nullptr, nullptr), 0);
}

// The lookup must hold the exact id: 1234 and 12 are near misses of 123 and count as absent. A
// folder is found but refused. An "Items" that is an object is a protocol error, unlike an empty
// array, which means the item does not exist. An empty HTTP body leaves the message without the
// colon and text.
TEST(StreamLookup, ItemThatIsNotAPlayableFileIsRefusedBeforePlaybackInfo) {
  struct Case {
    const char *name;
    int code;
    std::string body;
    int rc;
    std::string error;
  } cases[] = {
      {"only other items", 200, "{\"Items\":[{\"Id\":\"1234\"},{\"Id\":\"12\"}]}", LVRCH_E_NOTFOUND,
       "item 123 does not exist"},
      {"no items", 200, "{\"Items\":[],\"TotalRecordCount\":0}", LVRCH_E_NOTFOUND,
       "item 123 does not exist"},
      {"a folder", 200, "{\"Items\":[{\"Id\":\"123\",\"Name\":\"Films\",\"IsFolder\":true}]}",
       LVRCH_E_NOTFOUND, "item 123 is a folder, not a playable file"},
      {"lookup answered 404", 404, kNotFound, LVRCH_E_NOTFOUND,
       "lookup: " + lookup_url() + " answered HTTP 404: " + kNotFound},
      {"lookup answered 401", 401, "", LVRCH_E_AUTH,
       "lookup: " + lookup_url() + " answered HTTP 401"},
      {"lookup answered nonsense", 200, "{\"Items\":{}}", LVRCH_E_PROTOCOL,
       "/Items answer has no Items array"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    support::FakeServer fake;
    fake.login(kBase, kToken, kUid);
    fake.get(with_token(lookup_url()), c.code, c.body);
    // PlaybackInfo would answer with a usable source, so a count of zero below proves that the
    // lookup alone caused the refusal.
    fake.get(with_token(playback_url()), 200, kSources);

    support::Answer a = support::stream(user_settings(), "{\"id\":\"123\"}");
    EXPECT_EQ(a.rc, c.rc);
    EXPECT_EQ(a.error, c.error);
    EXPECT_EQ(playback_requests(fake), 0);
  }
}

TEST(StreamPlaybackInfo, NotFoundOrNotAllowedGetIsRetriedOnceAsAPost) {
  // The prefix is the same for GET and POST failures; the status and body after it tell which of
  // the two answers is being reported.
  const std::string failed = "PlaybackInfo: " + playback_url() + " answered HTTP ";
  // Only 404 and 405 lead to a POST. 410 also ends as LVRCH_E_NOTFOUND but is final at once. After
  // a retry the POST decides: GET 404 followed by POST 410 reports 410 and "post refused", not the
  // first answer.
  struct Case {
    const char *name;
    int get_code;
    int post_code;  // 0: no POST expected
    int rc;
    std::string error;
  } cases[] = {
      {"GET 405, POST 200", 405, 200, LVRCH_OK, ""},
      {"GET 404, POST 200", 404, 200, LVRCH_OK, ""},
      {"GET 404, POST 404", 404, 404, LVRCH_E_NOTFOUND, failed + "404: post refused"},
      {"GET 405, POST 405", 405, 405, LVRCH_E_PROTOCOL, failed + "405: post refused"},
      {"GET 404, POST 410", 404, 410, LVRCH_E_NOTFOUND, failed + "410: post refused"},
      {"GET 410", 410, 0, LVRCH_E_NOTFOUND, failed + "410: get refused"},
      {"GET 500", 500, 0, LVRCH_E_NETWORK, failed + "500: get refused"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    support::FakeServer fake;
    serve(fake, kFilm, c.get_code, "get refused");
    const std::string url = with_token(playback_url());
    // The POST is scripted only where one is expected, at the same URL as the GET, so the two can
    // be told apart by method alone.
    if (c.post_code) fake.post(url, c.post_code, c.post_code == 200 ? kSources : "post refused");

    support::Answer a = support::stream(user_settings(), "{\"id\":\"123\"}");
    EXPECT_EQ(a.rc, c.rc);
    EXPECT_EQ(a.error, c.error);
    if (c.rc == LVRCH_OK) {
      EXPECT_EQ(
          a.json,
          document(kToken, "\"size\":2048,\"container\":\"mkv\",\"media_source_id\":\"ms1\""));
    }
    EXPECT_EQ(fake.calls("GET", url), 1);
    EXPECT_EQ(fake.calls("POST", url), c.post_code ? 1 : 0);
    // The retry must carry an empty JSON object as its body, not an empty body.
    if (c.post_code) {
      EXPECT_EQ(std::string(lvemby_fake_last_body(url.c_str())), "{}");
    }
    // Log-in, lookup and GET make 3, and the retry makes 4. A POST that fails with 404 or 405 must
    // not start another round.
    EXPECT_EQ(fake.total(), c.post_code ? 4 : 3);
  }
}

TEST(StreamPlaybackInfo, AnswerWithoutAUsableMediaSourceIsRefused) {
  // A missing array and an empty one mean the same thing, an item without a source, and give
  // LVRCH_E_NOTSUPPORTED. A "MediaSources" of the wrong type or an answer that is not JSON is a
  // protocol error.
  struct Case {
    const char *name;
    std::string body;
    int rc;
    std::string error;
  } cases[] = {
      {"empty MediaSources", "{\"MediaSources\":[]}", LVRCH_E_NOTSUPPORTED,
       "item 123 has no media source"},
      {"no MediaSources", "{\"Id\":\"123\"}", LVRCH_E_NOTSUPPORTED, "item 123 has no media source"},
      {"MediaSources not an array", "{\"MediaSources\":{\"Id\":\"ms1\"}}", LVRCH_E_PROTOCOL,
       "PlaybackInfo MediaSources is not an array"},
      {"not JSON", "MediaSources", LVRCH_E_PROTOCOL,
       "PlaybackInfo answered something that is not a JSON object"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    support::FakeServer fake;
    serve(fake, kFilm, 200, c.body);

    support::Answer a = support::stream(user_settings(), "{\"id\":\"123\"}");
    EXPECT_EQ(a.rc, c.rc);
    EXPECT_EQ(a.error, c.error);
    // A refusal leaves no earlier or partial document behind as the result.
    EXPECT_EQ(a.result, "");
  }
}

TEST(StreamDocument, SizeAndContainerFallBackToTheItemAndThenToUnknown) {
  // Each field falls back on its own. A source size of 0 is a known size and stays 0 although the
  // item says 1024, while -3 counts as unknown and gives 1024. When neither knows, size is -1 and
  // container null. The media source id has no fallback: it is null without a source id, even when
  // the item supplies the rest.
  struct Case {
    const char *name;
    std::string item_fields;  // of item 123 in the lookup answer
    std::string source;       // the first media source
    std::string tail;         // "size", "container" and "media_source_id"
  } cases[] = {
      {"source has everything", ",\"Size\":1024,\"Container\":\"avi\"",
       "{\"Id\":\"ms1\",\"Size\":2048,\"Container\":\"mkv\"}",
       "\"size\":2048,\"container\":\"mkv\",\"media_source_id\":\"ms1\""},
      {"source size zero", ",\"Size\":1024", "{\"Id\":\"ms1\",\"Size\":0}",
       "\"size\":0,\"container\":null,\"media_source_id\":\"ms1\""},
      {"source without size or container", ",\"Size\":1024,\"Container\":\"avi\"",
       "{\"Id\":\"ms1\"}", "\"size\":1024,\"container\":\"avi\",\"media_source_id\":\"ms1\""},
      {"source with a negative size", ",\"Size\":1024", "{\"Id\":\"ms1\",\"Size\":-3}",
       "\"size\":1024,\"container\":null,\"media_source_id\":\"ms1\""},
      {"neither knows", "", "{\"Name\":\"Main\"}",
       "\"size\":-1,\"container\":null,\"media_source_id\":null"},
      {"source is not an object", ",\"Size\":1024,\"Container\":\"avi\"", "\"ms1\"",
       "\"size\":1024,\"container\":\"avi\",\"media_source_id\":null"},
      {"only the first source counts", "",
       "{\"Id\":\"ms1\"},{\"Id\":\"ms2\",\"Size\":9,\"Container\":\"ts\"}",
       "\"size\":-1,\"container\":null,\"media_source_id\":\"ms1\""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    support::FakeServer fake;
    // `item_fields` brings its own leading comma, so an empty string still leaves valid JSON, and
    // `source` may hold several array elements, as the last row does.
    serve(fake, "{\"Items\":[{\"Id\":\"123\",\"Name\":\"Film\"" + c.item_fields + "}]}", 200,
          "{\"MediaSources\":[" + c.source + "]}");

    support::Answer a = support::stream(user_settings(), "{\"id\":\"123\"}");
    ASSERT_EQ(a.rc, LVRCH_OK) << a.error;
    EXPECT_EQ(a.json, document(kToken, c.tail));
  }
}

TEST(StreamDocument, UserIdOnlyOnRequestsOfUserSessionsOutsideLegacy) {
  const char *key = "key+one";  // percent-encoded in URLs, plain in the header
  const char *encoded = "key%2Bone";
  // The legacy tree still logs in as the user and only drops "UserId" from the URLs; an API key
  // has no user to name. Both therefore expect an empty uid, but they differ in the number of
  // requests.
  struct Case {
    const char *name;
    std::string settings;
    std::string uid;        // expected in the lookup and PlaybackInfo URLs
    std::string url_token;  // as the URLs carry it
    std::string token;      // as the header carries it
  } cases[] = {
      {"default tree", user_settings(), kUid, kToken, kToken},
      {"user tree", user_settings("user"), kUid, kToken, kToken},
      {"legacy tree", user_settings("legacy"), "", kToken, kToken},
      {"API key", support::key_settings(kBase, key), "", encoded, key},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    support::FakeServer fake;
    fake.login(kBase, kToken, kUid);
    // Scripted with the encoded key, so a request that sent the plain "+" would not match; in a
    // query a plain "+" is commonly read as a space.
    fake.get(with_token(lookup_url(c.uid), c.url_token), 200, kFilm);
    fake.get(with_token(playback_url(c.uid), c.url_token), 200, kSources);

    support::Answer a = support::stream(c.settings, "{\"id\":\"123\"}");
    ASSERT_EQ(a.rc, LVRCH_OK) << a.error;
    EXPECT_EQ(a.json,
              "{\"url\":\"http://nas:8096/videos/123/stream?static=true&api_key=" + c.url_token +
                  "\",\"headers\":{\"X-Emby-Token\":\"" + c.token +
                  "\"},\"id\":\"123\",\"name\":\"Film\",\"size\":2048,\"container\":\"mkv\","
                  "\"media_source_id\":\"ms1\"}");
    EXPECT_EQ(fake.calls("GET", with_token(playback_url(c.uid), c.url_token)), 1);
    // The comparison goes by content, as the left side is a std::string. Sessions with "tok" need
    // a log-in and make 3 requests; the API key goes straight to the lookup and makes 2.
    EXPECT_EQ(fake.total(), c.url_token == kToken ? 3 : 2);
  }
}

TEST(StreamDocument, RenewedTokenIsTheOneTheDocumentCarries) {
  support::FakeServer fake;
  // A first resolution logs in and caches "tok".
  serve(fake, kFilm, 200, kSources);
  // Must succeed first: the rest of the test depends on "tok" being cached, so that the next call
  // starts with a token the server then refuses.
  ASSERT_EQ(support::stream(user_settings(), "{\"id\":\"123\"}").rc, LVRCH_OK);
  // The server now refuses it on PlaybackInfo, the second request.
  fake.get(with_token(playback_url()), 401, "");
  // The lookup stays scripted for "tok" only. The second call passes the lookup with the old
  // token, is refused on PlaybackInfo, logs in again and repeats that request with "tok2".
  fake.login(kBase, "tok2", kUid);
  fake.get(with_token(playback_url(), "tok2"), 200, kSources);

  support::Answer a = support::stream(user_settings(), "{\"id\":\"123\"}");
  ASSERT_EQ(a.rc, LVRCH_OK) << a.error;
  // The new token must appear in both the URL and the header. A document built from the token the
  // call started with would hand the player one the server has just refused.
  EXPECT_EQ(a.json,
            document("tok2", "\"size\":2048,\"container\":\"mkv\",\"media_source_id\":\"ms1\""));
  EXPECT_EQ(fake.logins(kBase), 2);
  EXPECT_EQ(fake.calls("GET", with_token(playback_url(), "tok2")), 1);
}

TEST(StreamDocument, FailureMessageMasksTheApiKey) {
  // An answer line that quotes the key is shown with the key masked.
  support::FakeServer fake;
  // An API key session sends no "UserId", hence the empty uid in the URLs below, and it needs no
  // scripted log-in.
  const std::string settings = support::key_settings(kBase, "sekrit42");
  fake.get(with_token(lookup_url(""), "sekrit42"), 200, kFilm);
  fake.get(with_token(playback_url(""), "sekrit42"), 500, "token sekrit42 is over quota");

  support::Answer a = support::stream(settings, "{\"id\":\"123\"}");
  EXPECT_EQ(a.rc, LVRCH_E_NETWORK);
  // Two separate protections show here: the quoted URL leaves out the token, and the key inside
  // the server's own text becomes "***" while the words around it stay.
  EXPECT_EQ(a.error,
            "PlaybackInfo: " + playback_url("") + " answered HTTP 500: token *** is over quota");
}

}  // namespace
