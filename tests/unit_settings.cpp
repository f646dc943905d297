// The settings document: the value, trimming and truth rules, how the base
// URL is built from FullUrl or ServerUrl/HostName with ServerPort and
// UseHttps, the other fields, every message in the order of the checks, the
// size bound, ownership of the record's texts, and a run of hostile input.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <optional>
#include <random>
#include <set>
#include <string>

#include "lvemby_internal.h"

namespace {

using Text = std::optional<std::string>;

Text text_of(const char *s) { return s ? Text(s) : std::nullopt; }

// What one parse left: status, message and copies of the record's fields.
struct Parsed {
  int rc;
  std::string msg;
  Text base, user, password, apikey, id;
  int tree;
  Text device_id, device_name;
  bool cleared;  // all seven texts null and the default browsing mode
};

// A record full of junk: the parse must clear it, never free it.
lvemby_cfg junk_record() {
  static char junk[] = "junk";
  return lvemby_cfg{junk, junk, junk, junk, junk, 7, junk, junk};
}

Parsed parse(const char *json, int creds = 0) {
  lvemby_cfg c = junk_record();
  char msg[768] = {0};
  int rc = lvemby_cfg_parse(json, creds, &c, msg, sizeof msg);
  Parsed p{rc,
           msg,
           text_of(c.base),
           text_of(c.user),
           text_of(c.password),
           text_of(c.apikey),
           text_of(c.id),
           c.tree,
           text_of(c.device_id),
           text_of(c.device_name),
           !c.base && !c.user && !c.password && !c.apikey && !c.id && c.tree == 0 && !c.device_id &&
               !c.device_name};
  lvemby_cfg_free(&c);
  return p;
}

Parsed parse(const std::string &json, int creds = 0) { return parse(json.c_str(), creds); }

// The base URL, or "!" and the message.
std::string base_of(const std::string &json) {
  Parsed p = parse(json);
  if (p.rc != LVRCH_OK) return "!" + p.msg;
  return p.base.value_or("(null)");
}

// Expects a refusal with `msg` and a cleared record.
void expect_refused(const Parsed &p, const std::string &msg) {
  EXPECT_EQ(LVRCH_E_CONFIG, p.rc);
  EXPECT_EQ(msg, p.msg);
  EXPECT_TRUE(p.cleared);
}

const char kPortInvalid[] = "FullUrl port is invalid";
const char kPortRange[] = "FullUrl port is out of range";
const char kNoAddress[] = "FullUrl (or ServerUrl / HostName) is required";
const char kNoCreds[] = "APIKey or UserName is required";
const char kNotObject[] = "settings are not a JSON object";
const char kBadTree[] = "EmbyTree must be \"legacy\" or \"user\"";
const char kNotEmby[] = "RuntimeType is not EMBY";
const char kUrlControl[] = "FullUrl contains a space or a control character";
const char kUserControl[] = "UserName contains a control character";
const char kKeyControl[] = "APIKey contains a control character";
const char kPasswordNul[] = "Password holds a NUL character";
const char kIdNul[] = "ID holds a NUL character";
const char kHttpsNul[] = "UseHttps holds a NUL character";

// ----- value rule and trimming ----------------------------------------------------------

TEST(SettingsValues, StringsIntegersAndBooleansBecomeTextOtherTypesAreAbsent) {
  const struct {
    const char *value;  // JSON text of "ID"
    Text want;
  } cases[] = {
      {"\"abc\"", Text("abc")},
      {"42", Text("42")},
      {"-7", Text("-7")},
      {"9223372036854775807", Text("9223372036854775807")},
      {"-9223372036854775808", Text("-9223372036854775808")},
      {"true", Text("true")},
      {"false", Text("false")},
      {"1.5", std::nullopt},
      {"8096.0", std::nullopt},
      {"1e3", std::nullopt},
      {"null", std::nullopt},
      {"[\"x\"]", std::nullopt},
      {"{\"a\":\"x\"}", std::nullopt},
      // trimming removes space, TAB, LF and CR only
      {"\"  x y \\t\\r\\n\"", Text("x y")},
      {"\" \\t\\r\\n \"", std::nullopt},
      {"\"\"", std::nullopt},
      {"\"\\fx\\u000b\"", Text("\fx\v")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    Parsed p = parse(std::string(R"({"HostName":"nas","ID":)") + c.value + "}");
    ASSERT_EQ(LVRCH_OK, p.rc) << p.msg;
    EXPECT_EQ(c.want, p.id);
  }
}

TEST(SettingsValues, CredentialFieldsAreTrimmedButThePasswordIsKeptAsWritten) {
  Parsed p = parse(R"({"HostName":"nas","UserName":"  bob\t","Password":"  p w  ",)"
                   R"("APIKey":" k1 ","ID":"\n7\r"})");
  ASSERT_EQ(LVRCH_OK, p.rc) << p.msg;
  EXPECT_EQ(Text("bob"), p.user);
  EXPECT_EQ(Text("  p w  "), p.password);
  EXPECT_EQ(Text("k1"), p.apikey);
  EXPECT_EQ(Text("7"), p.id);
  EXPECT_EQ(LVEMBY_TREE_DEFAULT, p.tree);

  const struct {
    const char *json;
    Text user, password, apikey;
  } cases[] = {
      {R"({"HostName":"nas"})", std::nullopt, Text(""), std::nullopt},
      {R"({"HostName":"nas","Password":null,"UserName":"   ","APIKey":""})", std::nullopt, Text(""),
       std::nullopt},
      {R"({"HostName":"nas","Password":1234,"UserName":99,"APIKey":true})", Text("99"),
       Text("1234"), Text("true")},
      {R"({"HostName":"nas","Password":"   "})", std::nullopt, Text("   "), std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.json);
    Parsed q = parse(c.json);
    ASSERT_EQ(LVRCH_OK, q.rc) << q.msg;
    EXPECT_EQ(c.user, q.user);
    EXPECT_EQ(c.password, q.password);
    EXPECT_EQ(c.apikey, q.apikey);
    EXPECT_EQ(std::nullopt, q.id);
  }
}

TEST(SettingsValues, UseHttpsFollowsTheTruthRule) {
  const struct {
    const char *value;  // JSON text of "UseHttps"
    bool https;
  } cases[] = {
      {"\"ON\"", true},   {"\"Yes\"", true}, {"\"online\"", true}, {"\"TRUE\"", true},
      {"\"yes!\"", true}, {"\"1\"", true},   {"1", true},          {"true", true},
      {"\"2\"", false},   {"0", false},      {"\"off\"", false},   {"false", false},
      {"\"\"", false},    {"\"no\"", false}, {"\"10\"", false},    {"\" yes\"", false},
      {"\"y\"", false},   {"1.0", false},    {"null", false},      {"[true]", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    std::string json = std::string(R"({"HostName":"nas","UseHttps":)") + c.value + "}";
    EXPECT_EQ(c.https ? "https://nas:8096" : "http://nas:8096", base_of(json));
  }
}

// ----- base URL -------------------------------------------------------------------------

struct BaseCase {
  const char *json;
  const char *base;  // or "!" and the message
};

void expect_bases(const BaseCase *cases, size_t n) {
  for (size_t i = 0; i < n; i++) {
    SCOPED_TRACE(cases[i].json);
    EXPECT_EQ(cases[i].base, base_of(cases[i].json));
  }
}

TEST(SettingsBaseUrl, BuiltFromTheAddressKeys) {
  const BaseCase cases[] = {
      {R"({"HostName":"nas","UseHttps":"yes"})", "https://nas:8096"},
      {R"({"ServerUrl":"http://nas:81","ServerPort":"443"})", "http://nas:443"},
      {R"({"ServerUrl":"http://nas:81"})", "http://nas:81"},
      {R"({"ServerUrl":"https://nas","UseHttps":false})", "https://nas:8096"},
      {R"({"ServerUrl":"http://nas/emby"})", "http://nas:8096/emby"},
      {R"({"HostName":"[::1]"})", "http://[::1]:8096"},
      {R"({"FullUrl":"nas"})", "http://nas"},
      // FullUrl alone decides; the other keys are not consulted
      {R"({"FullUrl":" https://nas/emby/ ","ServerUrl":"other","ServerPort":"1","UseHttps":false})",
       "https://nas/emby"},
      {R"({"FullUrl":"ftp://nas","ServerUrl":"http://nas"})",
       "!FullUrl scheme is not http or https"},
      // a blank FullUrl is absent, and so is one of another type
      {R"({"FullUrl":" \t ","ServerUrl":"nas"})", "http://nas:8096"},
      {R"({"FullUrl":null,"ServerUrl":"nas"})", "http://nas:8096"},
      {R"({"FullUrl":["http://x"],"HostName":"nas"})", "http://nas:8096"},
      // ServerUrl before HostName; a blank ServerUrl is absent
      {R"({"ServerUrl":"one","HostName":"two"})", "http://one:8096"},
      {R"({"ServerUrl":"  ","HostName":"two"})", "http://two:8096"},
      {R"({"HostName":"nas:8920"})", "http://nas:8920"},
      // a scheme in the value wins over UseHttps, in any letter case
      {R"({"ServerUrl":"http://nas","UseHttps":true})", "http://nas:8096"},
      {R"({"ServerUrl":"HTTPS://Nas/"})", "https://Nas:8096"},
      // the URL is normalised before its port is looked for
      {R"({"ServerUrl":"http://u:pw@nas"})", "http://nas:8096"},
      {R"({"ServerUrl":"http://u:pw@nas:81/emby/","ServerPort":82})", "http://nas:82/emby"},
      {R"({"ServerUrl":"[::1]:8920"})", "http://[::1]:8920"},
      {R"({"ServerUrl":"http://[::1]:81","ServerPort":"82"})", "http://[::1]:82"},
      {R"({"ServerUrl":"nas/x?u=http://y"})", "!FullUrl scheme is not http or https"},
      {R"({"ServerUrl":"nas:"})", "!FullUrl port is invalid"},
      {R"({"HostName":"na s"})", "!FullUrl contains a space or a control character"},
  };
  expect_bases(cases, sizeof cases / sizeof cases[0]);
  // No usable address key at all.
  expect_refused(parse("{}"), kNoAddress);
  expect_refused(parse(R"({"FullUrl":"","ServerUrl":" ","HostName":1.5,"ServerPort":"80"})"),
                 kNoAddress);
}

TEST(SettingsBaseUrl, ServerPortIsCheckedAndSplicedIn) {
  const std::string invalid = std::string("!") + kPortInvalid;
  const std::string range = std::string("!") + kPortRange;
  const struct {
    const char *port;  // JSON text of "ServerPort"
    std::string base;
  } cases[] = {
      {"\"443\"", "http://nas:443"},
      {"443", "http://nas:443"},
      {"\" 443 \"", "http://nas:443"},
      {"\"00443\"", "http://nas:00443"},
      {"\"1\"", "http://nas:1"},
      {"\"65535\"", "http://nas:65535"},
      {"443.0", "http://nas:8096"},
      {"null", "http://nas:8096"},
      {"\"  \"", "http://nas:8096"},
      {"\"abc\"", invalid},
      {"\"123456\"", invalid},
      {"\"8096/x\"", invalid},
      {"\"80:81\"", invalid},
      {"-1", invalid},
      {"true", invalid},
      // a port text must never turn into user-info and change the host
      {"\"1@evil\"", invalid},
      {"\"0\"", range},
      {"0", range},
      {"\"65536\"", range},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.port);
    EXPECT_EQ(c.base, base_of(std::string(R"({"ServerUrl":"nas","ServerPort":)") + c.port + "}"));
  }
  // A port that the URL already carries is replaced, also by a bad one.
  EXPECT_EQ("http://nas:82/emby", base_of(R"({"ServerUrl":"nas:81/emby","ServerPort":"82"})"));
  EXPECT_EQ(invalid, base_of(R"({"ServerUrl":"nas:81","ServerPort":"1@evil"})"));
  EXPECT_EQ("http://nas:81", base_of(R"({"ServerUrl":"nas:81","ServerPort":""})"));
  // FullUrl takes no port from anywhere.
  EXPECT_EQ("http://nas", base_of(R"({"FullUrl":"nas","ServerPort":"443"})"));
}

TEST(SettingsBaseUrl, TheSplicedUrlIsNormalisedAgain) {
  // 2048 bytes with the scheme: accepted as the URL, too long once the
  // default port is added.
  const std::string host(2041, 'a');
  EXPECT_EQ("!FullUrl is longer than 2048 bytes", base_of(R"({"HostName":")" + host + R"("})"));
  EXPECT_EQ("http://" + host, base_of(R"({"FullUrl":")" + host + R"("})"));
  // A URL that carries its port is used as it is and is not lengthened.
  const std::string with_port = std::string(2036, 'a') + ":8096";
  EXPECT_EQ("http://" + with_port, base_of(R"({"HostName":")" + with_port + R"("})"));
}

// ----- browsing mode, runtime type and credentials -------------------------------------

TEST(SettingsFields, EmbyTreeIsExactAndCaseSensitive) {
  const struct {
    const char *value;  // JSON text of "EmbyTree"
    int tree;           // -1: refused
  } cases[] = {
      {"\"legacy\"", LVEMBY_TREE_LEGACY},
      {"\"user\"", LVEMBY_TREE_USER},
      {"\"\"", LVEMBY_TREE_DEFAULT},
      {"null", LVEMBY_TREE_DEFAULT},
      {"[]", LVEMBY_TREE_DEFAULT},
      {"\"Legacy\"", -1},
      {"\"USER\"", -1},
      {"\" legacy\"", -1},
      {"\"legacy \"", -1},
      {"\"default\"", -1},
      {"1", -1},
      {"true", -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    Parsed p = parse(std::string(R"({"HostName":"nas","EmbyTree":)") + c.value + "}");
    if (c.tree < 0) {
      expect_refused(p, kBadTree);
    } else {
      ASSERT_EQ(LVRCH_OK, p.rc) << p.msg;
      EXPECT_EQ(c.tree, p.tree);
    }
  }
}

TEST(SettingsFields, RuntimeTypeMustBeEmbyWhenGiven) {
  const struct {
    const char *value;  // JSON text of "RuntimeType", or NULL for none
    bool ok;
  } cases[] = {
      {nullptr, true},      {"\"EMBY\"", true},      {"\"\"", true},      {"null", true},
      {"[\"x\"]", true},    {"1.0", true},           {"\"emby\"", false}, {"\" EMBY\"", false},
      {"\"EMBY \"", false}, {"\"JELLYFIN\"", false}, {"1", false},        {"true", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(none)");
    std::string json = R"({"HostName":"nas")";
    if (c.value) json += std::string(R"(,"RuntimeType":)") + c.value;
    Parsed p = parse(json + "}");
    if (c.ok) {
      EXPECT_EQ(LVRCH_OK, p.rc) << p.msg;
    } else {
      expect_refused(p, kNotEmby);
    }
  }
}

TEST(SettingsFields, CredentialsAreDemandedOnlyWhenAskedFor) {
  const struct {
    const char *json;
    bool ok_with_creds;
  } cases[] = {
      {R"({"HostName":"nas"})", false},
      {R"({"HostName":"nas","UserName":"   "})", false},
      {R"({"HostName":"nas","APIKey":" \t"})", false},
      {R"({"HostName":"nas","Password":"pw"})", false},
      {R"({"HostName":"nas","UserName":"bob"})", true},
      {R"({"HostName":"nas","APIKey":"k1"})", true},
      {R"({"HostName":"nas","UserName":0})", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.json);
    Parsed without = parse(c.json, 0);
    EXPECT_EQ(LVRCH_OK, without.rc) << without.msg;
    EXPECT_EQ(Text("http://nas:8096"), without.base);
    Parsed with = parse(c.json, 1);
    if (c.ok_with_creds) {
      EXPECT_EQ(LVRCH_OK, with.rc) << with.msg;
    } else {
      expect_refused(with, kNoCreds);
    }
  }
}

TEST(SettingsFields, KeysMatchByteForByteAndTheFirstOfDuplicatesCounts) {
  Parsed lower = parse(R"({"HostName":"nas","username":"bob","USERNAME":"x","User Name":"y"})", 1);
  expect_refused(lower, kNoCreds);
  expect_refused(parse(R"({"hostname":"nas","serverurl":"nas","fullurl":"nas"})"), kNoAddress);

  Parsed dup = parse(R"({"HostName":"nas","UserName":"first","UserName":"second"})");
  ASSERT_EQ(LVRCH_OK, dup.rc) << dup.msg;
  EXPECT_EQ(Text("first"), dup.user);
  EXPECT_EQ("!FullUrl scheme is not http or https",
            base_of(R"({"FullUrl":"ftp://nas","FullUrl":"http://nas"})"));
  EXPECT_EQ("http://nas", base_of(R"({"FullUrl":"http://nas","FullUrl":"ftp://nas"})"));
}

// ----- the document as a whole -----------------------------------------------------------

std::string document_of_size(size_t n) {
  const std::string head = R"({"HostName":"nas","Pad":")";
  const std::string tail = R"("})";
  return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

TEST(SettingsDocument, SizeIsBoundAtOneMebibyte) {
  const std::string exact = document_of_size(1048576);
  ASSERT_EQ(1048576u, exact.size());
  Parsed p = parse(exact);
  EXPECT_EQ(LVRCH_OK, p.rc) << p.msg;
  EXPECT_EQ(Text("http://nas:8096"), p.base);

  expect_refused(parse(document_of_size(1048577)), "settings are larger than 1 MiB");
}

TEST(SettingsDocument, OnlyAStrictJsonObjectIsRead) {
  const char *cases[] = {
      "",
      "[]",
      "[{\"HostName\":\"nas\"}]",
      "42",
      "\"{}\"",
      "null",
      "{",
      "{\"HostName\":\"nas\",}",
      "{'HostName':'nas'}",
      "{\"HostName\":\"nas\"} x",
      "{\"HostName\":\"nas\"}{}",
      "/* c */ {\"HostName\":\"nas\"}",
      "{\"HostName\":\"n\xFF\"}",
  };
  for (const char *c : cases) {
    SCOPED_TRACE(c);
    expect_refused(parse(c), kNotObject);
  }
  expect_refused(parse(nullptr), "settings are NULL");
  // Blanks around the object are plain JSON.
  EXPECT_EQ(LVRCH_OK, parse(" \n{\"HostName\":\"nas\"}\t").rc);
}

// Each document fails more than one check; the message is that of the first.
TEST(SettingsDocument, TheEarlierCheckDecides) {
  const struct {
    const char *json;
    const char *msg;
  } cases[] = {
      {R"({"RuntimeType":"emby","EmbyTree":"x"})", kNotEmby},
      {R"({"RuntimeType":"emby","FullUrl":"ftp://x"})", kNotEmby},
      {R"({"EmbyTree":"x"})", kNoAddress},
      {R"({"ServerUrl":"nas","ServerPort":"0","EmbyTree":"x"})", kPortRange},
      {R"({"HostName":"nas","EmbyTree":"x"})", kBadTree},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.json);
    expect_refused(parse(c.json, 1), c.msg);
  }
}

TEST(SettingsDocument, NoMessageQuotesASettingsValue) {
  // Every document carries the marker in its credentials and in the value
  // that makes it fail.
  const char *cases[] = {
      R"({"RuntimeType":"Zq9mark","Password":"Zq9mark","APIKey":"Zq9mark","UserName":"Zq9mark"})",
      R"({"FullUrl":"http://Zq9mark host","Password":"Zq9mark","APIKey":"Zq9mark"})",
      R"({"FullUrl":"ftp://Zq9mark","Password":"Zq9mark"})",
      R"({"HostName":"Zq9mark$","Password":"Zq9mark"})",
      R"({"ServerUrl":"nas","ServerPort":"Zq9mark","Password":"Zq9mark"})",
      R"({"ServerUrl":"http://Zq9mark@nas/Zq9mark@","Password":"Zq9mark"})",
      R"({"HostName":"nas","EmbyTree":"Zq9mark","Password":"Zq9mark","UserName":"Zq9mark"})",
      R"({"HostName":"nas","Password":"Zq9mark","ID":"Zq9mark"})",
  };
  for (const char *c : cases) {
    SCOPED_TRACE(c);
    Parsed p = parse(c, 1);
    ASSERT_EQ(LVRCH_E_CONFIG, p.rc);
    EXPECT_FALSE(p.msg.empty());
    EXPECT_EQ(std::string::npos, p.msg.find("Zq9mark")) << p.msg;
  }
}

TEST(SettingsDocument, RecordTextsOutliveTheSettingsText) {
  const char doc[] = R"({"ServerUrl":"nas","UserName":"bob","Password":"pw",)"
                     R"("APIKey":"k1","ID":"7","EmbyTree":"user"})";
  char *text = strdup(doc);
  lvemby_cfg c;
  char msg[768] = {0};
  ASSERT_EQ(LVRCH_OK, lvemby_cfg_parse(text, 1, &c, msg, sizeof msg)) << msg;
  memset(text, 'x', strlen(text));
  free(text);
  EXPECT_STREQ("http://nas:8096", c.base);
  EXPECT_STREQ("bob", c.user);
  EXPECT_STREQ("pw", c.password);
  EXPECT_STREQ("k1", c.apikey);
  EXPECT_STREQ("7", c.id);
  EXPECT_EQ(LVEMBY_TREE_USER, c.tree);
  // Success writes no message.
  EXPECT_STREQ("", msg);
  lvemby_cfg_free(&c);
  EXPECT_EQ(nullptr, c.base);
  EXPECT_EQ(nullptr, c.password);
  // Freeing a cleared record again is harmless.
  lvemby_cfg_free(&c);
}

// A failure after every text has been taken still leaves the record cleared
// (and, under the address sanitizer, nothing allocated).
TEST(SettingsDocument, LateFailuresClearTheRecord) {
  const char full[] = R"({"HostName":"nas","UserName":"bob","Password":"pw",)"
                      R"("APIKey":"k1","ID":"7","EmbyTree":"no"})";
  expect_refused(parse(full), kBadTree);
  expect_refused(parse(R"({"HostName":"nas","Password":"pw","ID":"7"})", 1), kNoCreds);
}

// A string holding U+0000 would read as its text before the NUL (a host of
// "evil.example" for "http://evil.example\u0000@good.example"); it is refused
// instead, under the message of its key.
TEST(SettingsDocument, TextsHoldingNulAreRefusedNotCut) {
  const struct {
    const char *json;
    const char *msg;
  } cases[] = {
      {R"({"FullUrl":"http://evil.example\u0000@good.example","APIKey":"k1"})", kUrlControl},
      {R"({"ServerUrl":"evil.example\u0000x","APIKey":"k1"})", kUrlControl},
      {R"({"HostName":"nas\u0000","APIKey":"k1"})", kUrlControl},
      {R"({"HostName":"nas","ServerPort":"80\u00001","APIKey":"k1"})", kUrlControl},
      {R"({"RuntimeType":"\u0000JELLYFIN","HostName":"nas","APIKey":"k1"})", kNotEmby},
      {R"({"RuntimeType":"EMBY\u0000","HostName":"nas","APIKey":"k1"})", kNotEmby},
      {R"({"EmbyTree":"\u0000bogus","HostName":"nas","APIKey":"k1"})", kBadTree},
      {R"({"EmbyTree":"user\u0000","HostName":"nas","APIKey":"k1"})", kBadTree},
      {R"({"HostName":"nas","UserName":"ann\u0000admin"})", kUserControl},
      {R"({"HostName":"nas","UserName":"ann","Password":"pw\u0000rest"})", kPasswordNul},
      {R"({"HostName":"nas","APIKey":"\u0000"})", kKeyControl},
      {R"({"HostName":"nas","APIKey":"k1","ID":"srv\u0000x"})", kIdNul},
      {R"({"HostName":"nas","APIKey":"k1","UseHttps":"yes\u0000"})", kHttpsNul},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.json);
    expect_refused(parse(c.json, 1), c.msg);
  }
  // A NUL in a key that the reader ignores changes nothing.
  EXPECT_EQ(LVRCH_OK, parse(R"({"HostName":"nas","APIKey":"k1","Other":"a\u0000b"})", 1).rc);
}

// An API key or user name with a control byte would reach request URLs and
// the stream document's "X-Emby-Token" header as it is.
TEST(SettingsDocument, CredentialsWithControlCharactersAreRefused) {
  const struct {
    const char *json;
    const char *msg;
  } cases[] = {
      {R"({"HostName":"nas","APIKey":"k1\r\nX-Injected: 1"})", kKeyControl},
      {R"({"HostName":"nas","APIKey":"k1\nx"})", kKeyControl},
      {R"({"HostName":"nas","APIKey":"k\t1"})", kKeyControl},
      {R"({"HostName":"nas","APIKey":"k\u007f1"})", kKeyControl},
      {R"({"HostName":"nas","UserName":"ann\r\nX: 1"})", kUserControl},
      {R"({"HostName":"nas","UserName":"a\u0001n"})", kUserControl},
      {R"({"HostName":"nas","UserName":"ann","APIKey":"k\u001b1"})", kKeyControl},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.json);
    expect_refused(parse(c.json, 1), c.msg);
    expect_refused(parse(c.json, 0), c.msg);
  }
  // Blanks around them are trimmed as before; other bytes pass.
  Parsed p = parse(R"({"HostName":"nas","UserName":" \r\nann\t","APIKey":"\nk-1 2\u00e9"})", 1);
  ASSERT_EQ(LVRCH_OK, p.rc) << p.msg;
}

// ----- hostile input ------------------------------------------------------------------

const std::set<std::string> &parse_messages() {
  static const std::set<std::string> m = {
      "settings are NULL",
      "settings are larger than 1 MiB",
      kNotObject,
      kNotEmby,
      kNoAddress,
      kBadTree,
      kNoCreds,
      "out of memory",
      kUrlControl,
      kUserControl,
      kKeyControl,
      kPasswordNul,
      kIdNul,
      kHttpsNul,
  };
  return m;
}

// A JSON value of a random type; strings mix URL-ish pieces and random bytes.
std::string hostile_value(std::mt19937 &rng) {
  static const char *const pieces[] = {
      "http://", "https://", "nas",  "[::1]",  ":",    "8096", "@",  "/", "?",        " ", "\\t",
      "\\u0000", "\\\"",     "EMBY", "legacy", "user", "yes",  "on", "1", "\xC3\xA9", "0",
  };
  switch (rng() % 10) {
    case 0:
      return std::to_string((long long)rng() - 2147483648LL);
    case 1:
      return rng() % 2 ? "true" : "false";
    case 2:
      return "null";
    case 3:
      return "[1]";
    case 4:
      return "443.5";
    default:
      break;
  }
  std::string s = "\"";
  for (unsigned i = rng() % 8; i > 0; i--) {
    if (rng() % 30 == 0)
      s += (char)(0x20 + rng() % 224);  // may break the JSON, which is fine
    else
      s += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
  }
  return s + "\"";
}

std::string hostile_settings(std::mt19937 &rng) {
  static const char *const keys[] = {"RuntimeType", "FullUrl",  "ServerUrl", "HostName",
                                     "ServerPort",  "UseHttps", "UserName",  "Password",
                                     "APIKey",      "ID",       "EmbyTree",  "username"};
  if (rng() % 10 == 0) {
    // Raw bytes, NUL included (the text then ends early).
    std::string raw(rng() % 64, '\0');
    for (char &ch : raw) ch = (char)(rng() % 256);
    return raw;
  }
  std::string s = "{";
  // Most documents name a plausible server, so that later checks are reached.
  if (rng() % 3) s += std::string(R"("HostName":")") + (rng() % 2 ? "nas" : "http://[::1]") + "\"";
  for (unsigned i = rng() % 7; i > 0; i--) {
    if (s.size() > 1) s += ",";
    s += std::string("\"") + keys[rng() % (sizeof keys / sizeof keys[0])] + "\":";
    s += hostile_value(rng);
  }
  s += "}";
  if (rng() % 10 == 0) s.resize(rng() % s.size());  // cut short
  return s;
}

TEST(SettingsDocument, HostileInputKeepsTheContract) {
  std::mt19937 rng(1048576u);
  for (int i = 0; i < 3000; i++) {
    std::string json = hostile_settings(rng);
    int creds = (int)(rng() % 2);
    lvemby_cfg c = junk_record();
    char msg[768];
    memset(msg, 'Z', sizeof msg);
    int rc = lvemby_cfg_parse(json.c_str(), creds, &c, msg, sizeof msg);
    if (rc == LVRCH_OK) {
      for (char ch : msg) ASSERT_EQ('Z', ch) << json;
      ASSERT_NE(nullptr, c.base) << json;
      ASSERT_NE(nullptr, c.password) << json;
      std::string base = c.base;
      EXPECT_TRUE(base.rfind("http://", 0) == 0 || base.rfind("https://", 0) == 0) << base;
      EXPECT_NE('/', base.back()) << base;
      EXPECT_TRUE(c.tree >= 0 && c.tree <= 2) << json;
      if (creds) {
        EXPECT_TRUE(c.user || c.apikey) << json;
      }
    } else {
      ASSERT_EQ(LVRCH_E_CONFIG, rc) << json;
      ASSERT_NE(nullptr, memchr(msg, '\0', sizeof msg));
      std::string m = msg;
      EXPECT_TRUE(parse_messages().count(m) || m.rfind("FullUrl ", 0) == 0) << m;
      EXPECT_TRUE(!c.base && !c.user && !c.password && !c.apikey && !c.id && c.tree == 0);
    }
    lvemby_cfg_free(&c);
    if (HasFailure()) {
      ADD_FAILURE() << "case " << i;
      return;
    }
  }
}

}  // namespace
