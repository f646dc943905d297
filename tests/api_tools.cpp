// The exported text tools, through the shared library: lvemby_full_url with
// the thread's last result and error, and lvemby_redact, which leaves both
// alone; the life of the texts they hand out.
#include <gtest/gtest.h>

#include <string>

#include "lvrch.h"
#include "support.h"

namespace {

const char kNas[] = R"({"HostName":"nas"})";

// Leaves a failure in the thread's slots: error set, result empty.
void leave_failure() {
  ASSERT_EQ(nullptr, lvemby_full_url(nullptr));
  ASSERT_STREQ("settings are NULL", lvemby_last_error());
}

// Leaves a success in the thread's slots: result set, error empty.
void leave_success() {
  ASSERT_NE(nullptr, lvemby_full_url(kNas));
  ASSERT_STREQ("http://nas:8096", lvemby_result_json());
}

TEST(FullUrlExport, SuccessSetsTheResultToThePlainUrlAndClearsTheError) {
  const struct {
    const char *settings;
    const char *url;
  } cases[] = {
      {kNas, "http://nas:8096"},
      {R"({"FullUrl":"  HTTPS://User:pw@Nas:8920/emby/ "})", "https://Nas:8920/emby"},
      {R"({"ServerUrl":"nas","ServerPort":443,"UseHttps":"yes"})", "https://nas:443"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.settings);
    leave_failure();
    const char *url = lvemby_full_url(c.settings);
    ASSERT_NE(nullptr, url);
    EXPECT_STREQ(c.url, url);
    EXPECT_STREQ("", lvemby_last_error());
    EXPECT_STREQ(c.url, lvemby_result_json());
  }
}

TEST(FullUrlExport, FailureGivesNullTheMessageAndAnEmptyResult) {
  const struct {
    const char *settings;
    const char *msg;
  } cases[] = {
      {nullptr, "settings are NULL"},
      {"[]", "settings are not a JSON object"},
      {"{}", "FullUrl (or ServerUrl / HostName) is required"},
      {R"({"RuntimeType":"emby","HostName":"nas"})", "RuntimeType is not EMBY"},
      {R"({"FullUrl":"ftp://nas"})", "FullUrl scheme is not http or https"},
      {R"({"ServerUrl":"nas","ServerPort":"1@evil"})", "FullUrl port is invalid"},
      {R"({"HostName":"nas","EmbyTree":"Legacy"})", "EmbyTree must be \"legacy\" or \"user\""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.settings ? c.settings : "(null)");
    leave_success();
    EXPECT_EQ(nullptr, lvemby_full_url(c.settings));
    EXPECT_STREQ(c.msg, lvemby_last_error());
    EXPECT_STREQ("", lvemby_result_json());
  }
}

// The URL needs no credentials, while the operations refuse the same settings.
TEST(FullUrlExport, DoesNotDemandCredentials) {
  const char settings[] = R"({"HostName":"nas","UserName":"   "})";
  const char *url = lvemby_full_url(settings);
  ASSERT_NE(nullptr, url);
  EXPECT_STREQ("http://nas:8096", url);

  support::FakeServer fake;
  support::Answer a = support::validate(settings);
  EXPECT_EQ(LVRCH_E_CONFIG, a.rc);
  EXPECT_EQ("APIKey or UserName is required", a.error);
  EXPECT_EQ(0, fake.total());
}

TEST(FullUrlExport, TextStaysValidUntilTheNextCallThatReplacesIt) {
  const char *url = lvemby_full_url(kNas);
  ASSERT_NE(nullptr, url);
  // Calls that do not replace the text: readers, constants and an operation
  // refused for its settings.
  EXPECT_STREQ("http://nas:8096", lvemby_result_json());
  lvemby_version();
  EXPECT_EQ(LVRCH_E_CONFIG, lvemby_validate("[]", nullptr, 0));
  EXPECT_STREQ("http://nas:8096", url);

  const char *second = lvemby_full_url(R"({"HostName":"other"})");
  ASSERT_NE(nullptr, second);
  EXPECT_STREQ("http://other:8096", second);
}

TEST(RedactExport, DropsUserInfoAndSecretValues) {
  const struct {
    const char *url;
    const char *want;
  } cases[] = {
      {"HTTPS://u:pw@Server/x?api_key=k1&Limit=5#top", "HTTPS://Server/x?api_key=***&Limit=5#top"},
      {"/Items?X-Emby-Token=t0k3n&Fields=Name", "/Items?X-Emby-Token=***&Fields=Name"},
      {"", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_STREQ(c.want, lvemby_redact(c.url));
  }
  const char *none = lvemby_redact(nullptr);
  ASSERT_NE(nullptr, none);
  EXPECT_STREQ("", none);
}

// The shortest redacted parameter, "&pw=" with an empty value, grows the
// most; a long run of them still comes back whole.
TEST(RedactExport, NeverCutsTheResult) {
  std::string url = "http://server/x?pw=";
  std::string want = "http://server/x?pw=***";
  for (int i = 0; i < 2000; i++) {
    url += "&pw=";
    want += "&pw=***";
  }
  EXPECT_EQ(want, std::string(lvemby_redact(url.c_str())));
}

TEST(RedactExport, TwoCallsReturnTheSecondResult) {
  std::string first = lvemby_redact("http://a/?pw=1");
  EXPECT_EQ("http://a/?pw=***", first);
  const char *second = lvemby_redact("http://b/?apikey=2");
  EXPECT_STREQ("http://b/?apikey=***", second);
  // The text of lvemby_full_url lives in the same place and replaces it.
  EXPECT_STREQ("http://nas:8096", lvemby_full_url(kNas));
  EXPECT_STREQ("http://c/?pw=***", lvemby_redact("http://c/?pw=3"));
}

TEST(RedactExport, LeavesTheLastResultAndErrorAlone) {
  leave_failure();
  lvemby_redact("http://u:p@server/?pw=1");
  EXPECT_STREQ("settings are NULL", lvemby_last_error());
  EXPECT_STREQ("", lvemby_result_json());

  leave_success();
  lvemby_redact(nullptr);
  lvemby_redact("http://server/");
  EXPECT_STREQ("", lvemby_last_error());
  EXPECT_STREQ("http://nas:8096", lvemby_result_json());
}

}  // namespace
