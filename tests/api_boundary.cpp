// The plug-in boundary seen from the host: the handler table and the
// constants, the download refusal, the write switch, the probing rule of the
// flat operations and the process-wide transport selection.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "corvane-io.h"
#include "lvrch.h"
#include "support.h"

namespace {

using support::dirty_slots;
using support::kBase;
const char kUserSettings[] =
    "{\"FullUrl\":\"http://nas:8096\",\"UserName\":\"bob\",\"Password\":\"pw12\"}";
const char kKeySettings[] = "{\"FullUrl\":\"http://nas:8096\",\"APIKey\":\"key12345\"}";
const std::string kServerInfo = support::info_answer("srv");
const std::string kValidated = support::validated(support::kBase, "srv");
const char kDownloadEnvelope[] = "{\"error\":\"EMBY does not download\"}";

const char kTopLevelPage[] =
    "{\"Items\":[{\"Id\":\"11\",\"Name\":\"Movies\",\"IsFolder\":true},"
    "{\"Id\":\"12\",\"Name\":\"Shows\",\"IsFolder\":true}],\"TotalRecordCount\":2}";

// The first page of the top level for the user that support::login logs in.
std::string top_level_url(const std::string &token) {
  return support::page_url(kBase, "42", "", 0, token);
}

// A server that validates bob and lists a top level of two folders.
void script_server(support::FakeServer &fake) {
  fake.get(support::info_url(kBase), 200, kServerInfo);
  fake.login(kBase, "tok-5678", "42", "bob");
  fake.get(top_level_url("tok-5678"), 200, kTopLevelPage);
}

// A CountingTransport that answers as an Emby server which accepts any API key.
struct KeyServer : support::CountingTransport {
  KeyServer() { body = kServerInfo.c_str(); }
};

// ----- handler table and constants -----------------------------------------

TEST(HandlerTable, IsOneConstantTableOfTheEmbyHandler) {
  const lvrch_handler *h = lvrch_get();
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(h, lvrch_get());
  EXPECT_STREQ("EMBY", h->runtime_type);
  EXPECT_EQ(0x33u, h->caps);
  EXPECT_NE(nullptr, h->validate);
  EXPECT_NE(nullptr, h->list);
  EXPECT_NE(nullptr, h->stream_url);
  EXPECT_NE(nullptr, h->download);
}

TEST(HandlerTable, ConstantsAgreeWithTheTableAndLeaveTheSlotsAlone) {
  dirty_slots();
  std::string result = lvemby_result_json(), error = lvemby_last_error();
  EXPECT_EQ(51, lvemby_caps());
  EXPECT_EQ((int)lvrch_get()->caps, lvemby_caps());
  EXPECT_STREQ("1.0.1", lvemby_version());
  EXPECT_STREQ("EMBY", lvemby_runtime_type());
  EXPECT_EQ(result, lvemby_result_json());
  EXPECT_EQ(error, lvemby_last_error());
}

TEST(HandlerTable, EntriesUseTheirOwnTransportNotTheSelection) {
  support::FakeServer fake;
  script_server(fake);
  KeyServer own;
  corvane_io io = own.table();
  std::vector<char> out(256);
  EXPECT_EQ(LVRCH_OK, lvrch_get()->validate(&io, kKeySettings, out.data(), (int)out.size()));
  EXPECT_STREQ(kValidated.c_str(), out.data());
  EXPECT_EQ(2u, own.calls.size());
  EXPECT_EQ(0, fake.total());

  // A null transport is "no transport", even while the fake is selected.
  EXPECT_EQ(LVRCH_E_NETWORK, lvrch_get()->validate(nullptr, kUserSettings, out.data(), 256));
  EXPECT_STREQ("no transport", lvemby_last_error());
  EXPECT_STREQ("{\"error\":\"no transport\"}", out.data());
  EXPECT_EQ(0, fake.total());
}

// ----- download refusal ----------------------------------------------------

TEST(DownloadRefusal, IsRefusedThroughTheTableAndTheFlatExport) {
  struct {
    const char *what;
    bool flat;
    int size;  // bytes of the output area; 0: a null buffer
  } cases[] = {
      {"table, 35 bytes", false, 35}, {"table, 34 bytes", false, 34}, {"table, 1 byte", false, 1},
      {"table, null", false, 0},      {"flat, 35 bytes", true, 35},   {"flat, 34 bytes", true, 34},
      {"flat, null", true, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    support::FakeServer fake;
    dirty_slots();
    std::vector<char> area(64, 'Z');
    char *out = c.size ? area.data() : nullptr;
    int rc = c.flat ? lvemby_download(kUserSettings, "{\"path\":\"/x\"}", out, c.size)
                    : lvrch_get()->download(nullptr, kUserSettings, "{}", out, c.size);
    // Without a buffer the probe does not turn the refusal into success.
    EXPECT_EQ(LVRCH_E_NOTSUPPORTED, rc);
    if (c.size >= 35) {
      EXPECT_STREQ(kDownloadEnvelope, area.data());
      EXPECT_EQ('Z', area[35]);
    } else if (c.size > 0) {
      EXPECT_EQ('\0', area[0]);
      EXPECT_EQ('Z', area[1]);
    } else {
      EXPECT_EQ(std::string(64, 'Z'), std::string(area.begin(), area.end()));
    }
    EXPECT_STREQ("EMBY does not download", lvemby_last_error());
    EXPECT_STREQ("", lvemby_result_json());
    EXPECT_EQ(0, fake.total());
  }
}

TEST(DownloadRefusal, NeedsNoSettingsAndNoTransport) {
  lvemby_set_io(nullptr);
  char out[64];
  EXPECT_EQ(LVRCH_E_NOTSUPPORTED, lvemby_download(nullptr, nullptr, out, sizeof out));
  EXPECT_STREQ(kDownloadEnvelope, out);
  EXPECT_EQ(LVRCH_E_NOTSUPPORTED, lvemby_download("not json", nullptr, out, sizeof out));
  EXPECT_STREQ("EMBY does not download", lvemby_last_error());
}

// ----- write switch --------------------------------------------------------

TEST(AllowWrites, OnlyDisablingSucceeds) {
  struct {
    int enable;
    int rc;
    const char *error;
  } cases[] = {
      {0, LVRCH_OK, ""},
      {1, LVRCH_E_NOTSUPPORTED, "EMBY has no write operations"},
      {-1, LVRCH_E_NOTSUPPORTED, "EMBY has no write operations"},
      {2, LVRCH_E_NOTSUPPORTED, "EMBY has no write operations"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.enable);
    dirty_slots();
    EXPECT_EQ(c.rc, lvemby_allow_writes(c.enable));
    EXPECT_STREQ(c.error, lvemby_last_error());
    EXPECT_STREQ("", lvemby_result_json());
  }
}

// ----- probing rule of the flat operations ---------------------------------

TEST(FlatProbe, SuccessWithoutABufferIsOkWithTheResultInTheSlot) {
  struct {
    const char *what;
    bool null_out;
    int cap;
  } cases[] = {
      {"null buffer, cap 0", true, 0},
      {"null buffer, positive cap", true, 256},
      {"buffer with cap 0", false, 0},
      {"buffer with negative cap", false, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    support::FakeServer fake;
    script_server(fake);
    dirty_slots();
    std::vector<char> area(256, 'Z');
    char *out = c.null_out ? nullptr : area.data();
    EXPECT_EQ(LVRCH_OK, lvemby_validate(kUserSettings, out, c.cap));
    EXPECT_STREQ(kValidated.c_str(), lvemby_result_json());
    EXPECT_STREQ("", lvemby_last_error());
    EXPECT_EQ(std::string(256, 'Z'), std::string(area.begin(), area.end()));
    EXPECT_EQ(1, fake.logins(kBase, "bob"));
  }
}

TEST(FlatProbe, FailureWithoutABufferKeepsItsStatus) {
  support::FakeServer fake;
  fake.get(support::info_url(kBase), 200, kServerInfo);
  fake.post(support::login_url(kBase, "bob"), 401, "bad password pw12");
  dirty_slots();
  EXPECT_EQ(LVRCH_E_AUTH, lvemby_validate(kUserSettings, nullptr, 0));
  EXPECT_STREQ("", lvemby_result_json());
  std::string error = lvemby_last_error();
  EXPECT_NE(std::string::npos, error.find("answered HTTP 401")) << error;
  // The answer's first line quoted the password; the message masks it.
  EXPECT_NE(std::string::npos, error.find("bad password ***")) << error;
  EXPECT_EQ(std::string::npos, error.find("pw12")) << error;
}

TEST(FlatProbe, TooSmallBufferIsNotProbed) {
  support::FakeServer fake;
  script_server(fake);
  support::Answer whole = support::list(kUserSettings, nullptr);
  ASSERT_EQ(LVRCH_OK, whole.rc) << whole.error;
  ASSERT_NE("", whole.json);

  lvemby_forget_tokens();
  std::vector<char> area(whole.json.size() + 8, 'Z');
  int cap = (int)whole.json.size();  // one byte short of the NUL
  EXPECT_EQ(LVRCH_E_BUFFER, lvemby_list(kUserSettings, nullptr, area.data(), cap));
  EXPECT_EQ('\0', area[0]);
  EXPECT_EQ('Z', area[1]);
  EXPECT_EQ(whole.json, lvemby_result_json());
  EXPECT_STREQ("output buffer too small", lvemby_last_error());

  // Sized from the result's length plus one, the same call delivers.
  area.assign(strlen(lvemby_result_json()) + 1, 'Z');
  EXPECT_EQ(LVRCH_OK, lvemby_list(kUserSettings, "", area.data(), (int)area.size()));
  EXPECT_EQ(whole.json, area.data());
}

// ----- transport selection -------------------------------------------------

TEST(TransportSelection, WithoutATransportSettingsAreCheckedFirst) {
  lvemby_fake_reset();
  lvemby_forget_tokens();
  lvemby_set_io(nullptr);
  struct {
    const char *what;
    const char *settings;
    int rc;
  } cases[] = {
      {"valid settings", kUserSettings, LVRCH_E_NETWORK},
      {"API key settings", kKeySettings, LVRCH_E_NETWORK},
      {"not JSON", "not json", LVRCH_E_CONFIG},
      {"no credentials", "{\"FullUrl\":\"http://nas:8096\"}", LVRCH_E_CONFIG},
      {"no settings", nullptr, LVRCH_E_CONFIG},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<char> out(256, 'Z');
    EXPECT_EQ(c.rc, lvemby_list(c.settings, nullptr, out.data(), (int)out.size()));
    if (c.rc == LVRCH_E_NETWORK) {
      EXPECT_STREQ("no transport", lvemby_last_error());
      EXPECT_STREQ("{\"error\":\"no transport\"}", out.data());
    } else {
      EXPECT_STRNE("no transport", lvemby_last_error());
    }
    EXPECT_STREQ("", lvemby_result_json());
  }
}

TEST(TransportSelection, ClearingAfterTheFakeLeavesNoTransport) {
  support::FakeServer fake;
  script_server(fake);
  ASSERT_EQ(LVRCH_OK, support::validate(kUserSettings).rc);
  int served = fake.total();

  EXPECT_EQ(LVRCH_OK, lvemby_set_io(nullptr));
  support::Answer a = support::validate(kUserSettings);
  EXPECT_EQ(LVRCH_E_NETWORK, a.rc);
  EXPECT_EQ("no transport", a.error);
  a = support::stream(kUserSettings, "{\"id\":\"11\"}");
  EXPECT_EQ(LVRCH_E_NETWORK, a.rc);
  EXPECT_EQ("no transport", a.error);
  EXPECT_EQ(served, fake.total());
}

TEST(TransportSelection, TableWithoutARequestFunctionIsRefusedAndChangesNothing) {
  support::FakeServer fake;
  script_server(fake);
  KeyServer previous;
  corvane_io good = previous.table();
  ASSERT_EQ(LVRCH_OK, lvemby_set_io(&good));

  struct {
    const char *what;
    bool no_get, no_post;
  } cases[] = {
      {"no http_get", true, false}, {"no http_post", false, true}, {"neither", true, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    support::CountingTransport other;
    corvane_io bad = other.table();
    if (c.no_get) bad.http_get = nullptr;
    if (c.no_post) bad.http_post = nullptr;
    EXPECT_EQ(LVRCH_E_CONFIG, lvemby_set_io(&bad));

    size_t before = previous.calls.size();
    support::Answer a = support::validate(kKeySettings);
    EXPECT_EQ(LVRCH_OK, a.rc) << a.error;
    EXPECT_EQ(kValidated, a.json);
    EXPECT_EQ(before + 2, previous.calls.size());
    EXPECT_TRUE(other.calls.empty());
  }
  EXPECT_EQ(0, fake.total());
}

TEST(TransportSelection, TableWithoutFreeBufIsAcceptedAndItsTextsAreFreed) {
  support::FakeServer fake;
  KeyServer plain;
  plain.with_free_buf = false;
  corvane_io io = plain.table();
  ASSERT_EQ(LVRCH_OK, lvemby_set_io(&io));
  support::Answer a = support::validate(kKeySettings);
  EXPECT_EQ(LVRCH_OK, a.rc) << a.error;
  EXPECT_EQ(2u, plain.calls.size());
  EXPECT_EQ(0, plain.released);  // released with free(); a leak shows under ASan
}

TEST(TransportSelection, CurlIsNotSupportedAndLeavesTheSelectionInForce) {
  {
    support::FakeServer fake;
    script_server(fake);
    EXPECT_EQ(LVRCH_E_NOTSUPPORTED, lvemby_use_curl());
    support::Answer a = support::validate(kUserSettings);
    EXPECT_EQ(LVRCH_OK, a.rc) << a.error;
    EXPECT_EQ(1, fake.logins(kBase, "bob"));
  }
  {
    KeyServer server;
    corvane_io io = server.table();
    ASSERT_EQ(LVRCH_OK, lvemby_set_io(&io));
    EXPECT_EQ(LVRCH_E_NOTSUPPORTED, lvemby_use_curl());
    EXPECT_EQ(LVRCH_OK, support::validate(kKeySettings).rc);
    EXPECT_EQ(2u, server.calls.size());
  }
  lvemby_set_io(nullptr);
  EXPECT_EQ(LVRCH_E_NOTSUPPORTED, lvemby_use_curl());
  EXPECT_EQ("no transport", support::validate(kKeySettings).error);
}

TEST(TransportSelection, TheLastSelectionWins) {
  support::FakeServer fake;
  script_server(fake);
  KeyServer a, b;
  corvane_io ia = a.table(), ib = b.table();

  ASSERT_EQ(LVRCH_OK, lvemby_set_io(&ia));
  ASSERT_EQ(LVRCH_OK, lvemby_set_io(&ib));
  EXPECT_EQ(LVRCH_OK, support::validate(kKeySettings).rc);
  EXPECT_TRUE(a.calls.empty());
  EXPECT_EQ(2u, b.calls.size());

  ASSERT_EQ(LVRCH_OK, lvemby_use_fake());
  EXPECT_EQ(LVRCH_OK, support::validate(kUserSettings).rc);
  EXPECT_EQ(2u, b.calls.size());
  EXPECT_EQ(2, fake.total());

  ASSERT_EQ(LVRCH_OK, lvemby_set_io(&ia));
  EXPECT_EQ(LVRCH_OK, support::validate(kKeySettings).rc);
  EXPECT_EQ(2u, a.calls.size());
  EXPECT_EQ(2, fake.total());
}

// Selects a table that lives only in this function's frame.
__attribute__((noinline)) int select_from_local_storage(support::CountingTransport *t) {
  corvane_io local = t->table();
  return lvemby_set_io(&local);
}

// Overwrites the stack area that the frame above used.
__attribute__((noinline)) void scribble_stack() {
  volatile unsigned char junk[4096];
  for (size_t i = 0; i < sizeof junk; i++) junk[i] = 0xA5;
}

TEST(TransportSelection, TableFromLocalStorageStaysInForceAfterItsFrameIsGone) {
  support::FakeServer fake;
  KeyServer server;
  ASSERT_EQ(LVRCH_OK, select_from_local_storage(&server));
  scribble_stack();
  support::Answer a = support::validate(kKeySettings);
  EXPECT_EQ(LVRCH_OK, a.rc) << a.error;
  EXPECT_EQ(kValidated, a.json);
  ASSERT_EQ(2u, server.calls.size());
  EXPECT_EQ("http://nas:8096/System/Info/Public", server.calls[0].url);
  EXPECT_EQ(server.handed_out, server.released);
  EXPECT_EQ(0, fake.total());
}

}  // namespace
