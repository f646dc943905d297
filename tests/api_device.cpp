// Device identity of the log-in: the id derived from server and user name
// when the settings carry no "DeviceId", the "DeviceId" and "DeviceName"
// keys when they do (and their refusal when malformed, with nothing sent),
// and the token cache that keeps the tokens of two device ids apart.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lvrch.h"
#include "support.h"

namespace {

using support::kBase;
const char kEmptyPage[] = "{\"Items\":[],\"TotalRecordCount\":0}";
const char kEmptyList[] = "{\"items\":[]}";
const char kBadId[] = "DeviceId must be 1 to 64 characters of A-Z, a-z, 0-9, '.', '_' and '-'";
const char kBadName[] = "DeviceName must be 1 to 64 printable ASCII characters";

// Settings for `user` at kBase with `extra` members (",\"Key\":value...").
std::string settings(const std::string &user, const std::string &extra = "") {
  return support::user_settings(kBase, user, "pw12", extra);
}

using support::device_login_url;

// The first top-level page of user 7 with `token`.
std::string top(const std::string &base, const std::string &token) {
  return support::page_url(base, "7", "", 0, token);
}

// A listing of the top level into a buffer sized for these small answers.
support::Answer list(const std::string &settings) {
  std::vector<char> out(4096);
  int rc = lvemby_list(settings.c_str(), nullptr, out.data(), (int)out.size());
  return support::capture(rc, out);
}

// Scripts a log-in at `login` that yields `token` and an empty top level for it.
void serve(support::FakeServer &fake, const std::string &login, const std::string &base,
           const std::string &token) {
  fake.post(login, 200, support::login_answer(token, "7"));
  fake.get(top(base, token), 200, kEmptyPage);
}

// The test's own hash first: published FNV-1a test vectors, then ids worked
// out by hand with python3, so that neither side checks itself.
TEST(DeviceId, TheTestsHashAgreesWithPublishedVectorsAndHandWorkedIds) {
  EXPECT_EQ(support::fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(support::fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(support::fnv1a64("foobar"), 0x85944171f73967e8ull);
  EXPECT_EQ(support::derived_device_id("http://nas:8096", "alice"), "lv-b3d46bb97ede4dee");
  EXPECT_EQ(support::derived_device_id("http://nas:8096", "bob"), "lv-35df88cd2e6d6141");
}

// Without "DeviceId" the log-in carries "lv-" and the hash of the canonical
// base, LF and the trimmed user name: the route below answers only that URL.
TEST(DeviceId, DerivedFromTheCanonicalBaseAndTheTrimmedUserName) {
  const struct {
    const char *name;
    std::string settings;
    std::string base;  // canonical
    const char *id;    // python3: "lv-%016x" % fnv1a64((base + "\n" + user).encode())
  } cases[] = {
      {"alice", settings("alice"), kBase, "lv-b3d46bb97ede4dee"},
      {"bob", settings("bob"), kBase, "lv-35df88cd2e6d6141"},
      {"non-ASCII user name", settings("Al\u00efce"), kBase, "lv-c40fbb74c0438265"},
      {"base and user written differently",
       "{\"HostName\":\"NAS\",\"UserName\":\"  alice\\t\",\"Password\":\"pw12\"}",
       "http://NAS:8096", "lv-ed7d412de990700e"},
      {"another port", "{\"FullUrl\":\"http://nas:8097/\",\"UserName\":\"alice\"}",
       "http://nas:8097", "lv-285368d808b28dc5"},
      {"https with a path",
       "{\"FullUrl\":\"https://media.example:8920/emby\",\"UserName\":\"ann\"}",
       "https://media.example:8920/emby", "lv-79abf8f87a9518bc"},
      {"blank DeviceId", settings("alice", ",\"DeviceId\":\" \\t \""), kBase,
       "lv-b3d46bb97ede4dee"},
      {"DeviceId of another type", settings("alice", ",\"DeviceId\":[\"tv\"]"), kBase,
       "lv-b3d46bb97ede4dee"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    support::FakeServer fake;
    serve(fake, device_login_url(c.base, c.id), c.base, "tokA1");
    support::Answer a = list(c.settings);
    EXPECT_EQ(a.rc, LVRCH_OK) << a.error;
    EXPECT_EQ(a.json, kEmptyList);
    EXPECT_EQ(fake.calls("POST", device_login_url(c.base, c.id)), 1);
    EXPECT_EQ(fake.total(), 2);
  }
}

// Validation that settles on "/emby" logs in there, so the id comes from
// that base, and a listing with the validated base then needs no log-in.
TEST(DeviceId, ValidationDerivesTheIdFromTheBaseItSettlesOn) {
  support::FakeServer fake;
  const std::string emby = kBase + "/emby";
  fake.get(support::info_url(kBase), 404, "");
  fake.get(support::info_url(emby), 200, support::info_answer("srv1"));
  serve(fake, device_login_url(emby, "lv-ed84038904128250"), emby, "tokA1");
  support::Answer v = support::validate(settings("alice"));
  ASSERT_EQ(v.rc, LVRCH_OK) << v.error;
  EXPECT_EQ(fake.calls("POST", device_login_url(emby, "lv-ed84038904128250")), 1);

  const std::string validated = support::user_settings(emby, "alice", "pw12");
  support::Answer l = list(validated);
  EXPECT_EQ(l.rc, LVRCH_OK) << l.error;
  EXPECT_EQ(fake.calls("POST", device_login_url(emby, "lv-ed84038904128250")), 1);
  EXPECT_EQ(fake.calls("GET", top(emby, "tokA1")), 1);
}

TEST(DeviceId, DeviceIdAndDeviceNameAreSentWhenGiven) {
  const std::string id64(64, 'z');
  const std::string name64(64, '~');
  const struct {
    const char *name;
    std::string extra;
    std::string id;
    std::string device_name;  // as it appears in the URL
  } cases[] = {
      {"every character class", ",\"DeviceId\":\"Tv-1.living_ROOM\"", "Tv-1.living_ROOM",
       "NativeClient"},
      {"trimmed", ",\"DeviceId\":\"\\t tablet-9 \\r\\n\"", "tablet-9", "NativeClient"},
      {"an integer", ",\"DeviceId\":12345", "12345", "NativeClient"},
      {"64 characters", ",\"DeviceId\":\"" + id64 + "\"", id64, "NativeClient"},
      {"a device name", ",\"DeviceName\":\"Living Room TV\"",
       support::derived_device_id(kBase, "alice"), "Living%20Room%20TV"},
      {"punctuation percent-encoded",
       ",\"DeviceId\":\"tv\",\"DeviceName\":\"50% \\\"off\\\" & more/?~\"", "tv",
       "50%25%20%22off%22%20%26%20more%2F%3F~"},
      {"64-character name, trimmed", ",\"DeviceName\":\"  " + name64 + " \"",
       support::derived_device_id(kBase, "alice"), name64},
      {"blank name", ",\"DeviceId\":\"tv\",\"DeviceName\":\"   \"", "tv", "NativeClient"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    support::FakeServer fake;
    const std::string login = device_login_url(kBase, c.id, c.device_name);
    serve(fake, login, kBase, "tokA1");
    support::Answer a = list(settings("alice", c.extra));
    EXPECT_EQ(a.rc, LVRCH_OK) << a.error;
    EXPECT_EQ(fake.calls("POST", login), 1);
    EXPECT_EQ(fake.total(), 2);
    // The rest of the log-in is unchanged: the same body as ever.
    EXPECT_STREQ(lvemby_fake_last_body(login.c_str()), "{\"Username\":\"alice\",\"Pw\":\"pw12\"}");
  }
}

// A malformed value refuses the settings before anything is sent, also for
// an API key (which never logs in) and for validation.
TEST(DeviceId, MalformedDeviceKeysRefuseTheSettingsAndNothingIsSent) {
  const struct {
    std::string extra;
    const char *msg;
  } cases[] = {
      {",\"DeviceId\":\"" + std::string(65, 'a') + "\"", kBadId},
      {",\"DeviceId\":\"living room\"", kBadId},
      {",\"DeviceId\":\"tv/1\"", kBadId},
      {",\"DeviceId\":\"tv~1\"", kBadId},
      {",\"DeviceId\":\"tv%2F\"", kBadId},
      {",\"DeviceId\":\"t\u00e9l\u00e9\"", kBadId},
      {",\"DeviceId\":\"tv\\u0000\"", kBadId},
      {",\"DeviceId\":\"tv\\u0000evil\"", kBadId},
      {",\"DeviceId\":\"tv+1\"", kBadId},
      {",\"DeviceId\":true,\"DeviceName\":\"\\u0001\"", kBadName},
      {",\"DeviceName\":\"" + std::string(65, 'n') + "\"", kBadName},
      {",\"DeviceName\":\"tab\\there\"", kBadName},
      {",\"DeviceName\":\"line\\nbreak\"", kBadName},
      {",\"DeviceName\":\"del\\u007f\"", kBadName},
      {",\"DeviceName\":\"caf\u00e9\"", kBadName},
      {",\"DeviceName\":\"tv\\u0000\"", kBadName},
      {",\"DeviceName\":\"ok\",\"DeviceId\":\"not ok\"", kBadId},
  };
  support::FakeServer fake;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.extra);
    const std::string documents[] = {settings("alice", c.extra),
                                     support::key_settings(kBase, "k3y9", c.extra)};
    for (const std::string &doc : documents) {
      support::Answer l = list(doc);
      EXPECT_EQ(l.rc, LVRCH_E_CONFIG);
      EXPECT_EQ(l.error, c.msg);
      support::Answer v = support::validate(doc);
      EXPECT_EQ(v.rc, LVRCH_E_CONFIG);
      EXPECT_EQ(v.error, c.msg);
    }
  }
  EXPECT_EQ(fake.total(), 0);
}

// Two people of one household on one server: each logs in as a device of
// its own, so neither log-in ends the other's session.
TEST(DeviceId, TwoUsersOnOneServerLogInWithDifferentIds) {
  support::FakeServer fake;
  const std::string alice = support::login_url(kBase, "alice");
  const std::string bob = support::login_url(kBase, "bob");
  ASSERT_NE(alice, bob);
  serve(fake, alice, kBase, "tokA1");
  serve(fake, bob, kBase, "tokB2");
  for (int round = 0; round < 2; round++) {
    EXPECT_EQ(list(settings("alice")).rc, LVRCH_OK);
    EXPECT_EQ(list(settings("bob")).rc, LVRCH_OK);
  }
  EXPECT_EQ(fake.calls("POST", alice), 1);
  EXPECT_EQ(fake.calls("POST", bob), 1);
  EXPECT_EQ(fake.calls("GET", top(kBase, "tokA1")), 2);
  EXPECT_EQ(fake.calls("GET", top(kBase, "tokB2")), 2);
  EXPECT_EQ(fake.total(), 6);
}

// Settings that differ only in "DeviceId" share no token: each device logs
// in once and keeps its own, and a token refused for one device renews
// that device alone.
TEST(DeviceId, TheCacheKeepsTheTokensOfTwoDeviceIdsApart) {
  support::FakeServer fake;
  const std::string tv = device_login_url(kBase, "tv"), tablet = device_login_url(kBase, "tablet");
  serve(fake, tv, kBase, "tokTV1");
  serve(fake, tablet, kBase, "tokTAB1");
  const std::string on_tv = settings("alice", ",\"DeviceId\":\"tv\"");
  const std::string on_tablet = settings("alice", ",\"DeviceId\":\"tablet\"");
  const std::string derived = settings("alice");
  serve(fake, support::login_url(kBase, "alice"), kBase, "tokD1");
  for (int round = 0; round < 2; round++) {
    for (const std::string &s : {on_tv, on_tablet, derived}) ASSERT_EQ(list(s).rc, LVRCH_OK) << s;
  }
  EXPECT_EQ(fake.calls("POST", tv), 1);
  EXPECT_EQ(fake.calls("POST", tablet), 1);
  EXPECT_EQ(fake.logins(kBase, "alice"), 1);
  EXPECT_EQ(fake.calls("GET", top(kBase, "tokTV1")), 2);
  EXPECT_EQ(fake.calls("GET", top(kBase, "tokTAB1")), 2);
  EXPECT_EQ(fake.calls("GET", top(kBase, "tokD1")), 2);

  // The server ends the TV's session: the TV logs in again, the tablet's
  // cached token stays in use.
  fake.get(top(kBase, "tokTV1"), 401, "");
  serve(fake, tv, kBase, "tokTV2");
  EXPECT_EQ(list(on_tv).rc, LVRCH_OK);
  EXPECT_EQ(list(on_tablet).rc, LVRCH_OK);
  EXPECT_EQ(list(on_tv).rc, LVRCH_OK);
  EXPECT_EQ(fake.calls("POST", tv), 2);
  EXPECT_EQ(fake.calls("POST", tablet), 1);
  EXPECT_EQ(fake.calls("GET", top(kBase, "tokTV2")), 2);
  EXPECT_EQ(fake.calls("GET", top(kBase, "tokTAB1")), 3);
}

}  // namespace
