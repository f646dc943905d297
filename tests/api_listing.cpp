// Folder listing seen through lvemby_list and the fake transport: the page
// URLs, paging and its limits, the folder id check, the existence check of a
// folder by the user's item path or by an "/Items?Ids=" lookup, and the
// item-list JSON that reaches the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lvrch.h"
#include "support.h"

namespace {

using support::kBase;
const char *kUid = "42";
const char *kToken = "tok1";
const char *kKey = "k3y9";
const char *kNotFound = support::not_found_body();
constexpr int kPage = LVEMBY_PAGE_SIZE;

// alice's settings at kBase, with "EmbyTree" when `tree` is not empty.
std::string user_settings(const std::string &tree = "") {
  // The tree setting travels as an extra member after the default user and password, so all these
  // settings log in, whatever the tree.
  return support::user_settings(kBase, support::default_user(), support::default_password(),
                                support::tree_member(tree));
}

std::string key_settings() { return support::key_settings(kBase, kKey); }

// A page URL as the library builds it; an empty `uid` or `folder` leaves
// that parameter out, an empty `token` leaves out "api_key" (the form that
// failure messages show).
std::string page_url(const std::string &uid, const std::string &folder, long long start,
                     const std::string &token) {
  return support::page_url(kBase, uid, folder, start, token);
}

std::string lookup_url(const std::string &uid, const std::string &id, const std::string &token) {
  return support::lookup_url(kBase, uid, id, token);
}

// The existence check for sessions that name the user. Here the user id is part of the path, not a
// query parameter as in page_url.
std::string user_item_url(const std::string &id, const std::string &token) {
  return kBase + "/Users/" + kUid + "/Items/" + id + "?api_key=" + token;
}

// An empty `parent` leaves "ParentId" out altogether. That matters when a folder is listed: an
// item that does not name the folder as its parent triggers the existence check.
std::string item(const std::string &id, const std::string &parent) {
  std::string s = "{\"Id\":\"" + id + "\",\"Name\":\"Item " + id + "\"";
  if (!parent.empty()) s += ",\"ParentId\":\"" + parent + "\"";
  return s + "}";
}

// Items `first` .. `first + n - 1`, all children of `parent`.
std::vector<std::string> items(int first, int n, const std::string &parent) {
  std::vector<std::string> v;
  for (int i = first; i < first + n; i++) v.push_back(item(std::to_string(i), parent));
  return v;
}

using support::items_page;

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t count_of(const std::string &hay, const std::string &needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
  return n;
}

// Counts the listed items by a member that each of them carries once, as no item in these tests
// has a modification time. An error envelope counts as 0.
size_t listed(const support::Answer &a) { return count_of(a.json, "\"mtime_ms\":-1"); }

TEST(ListingTopLevel, NullAndEmptyFolderIdsListTheTopLevelWithoutParentId) {
  // The cast gives both list elements the type const char *. A bare nullptr beside "" would leave
  // the loop without one element type to deduce.
  for (const char *folder : {static_cast<const char *>(nullptr), ""}) {
    SCOPED_TRACE(folder ? "empty folder id" : "null folder id");
    support::FakeServer fake;
    fake.get(page_url("", "", 0, kKey), 200, items_page({item("1", ""), item("2", "")}));

    support::Answer a = support::list(key_settings(), folder);
    ASSERT_EQ(a.rc, LVRCH_OK) << a.error;
    EXPECT_EQ(listed(a), 2u);
    // One page and nothing more: the top level gets no existence check, although these items have
    // no parent.
    EXPECT_EQ(fake.total(), 1);
  }
}

TEST(ListingTopLevel, PageUrlNamesTheUserOnlyForUserSessionsOutsideLegacy) {
  struct Case {
    const char *name;
    std::string settings;
    bool logs_in;
    std::string url;
  } cases[] = {
      {"user name, default tree", user_settings(), true, page_url(kUid, "", 0, kToken)},
      {"user name, user tree", user_settings("user"), true, page_url(kUid, "", 0, kToken)},
      {"user name, legacy tree", user_settings("legacy"), true, page_url("", "", 0, kToken)},
      {"API key", key_settings(), false, page_url("", "", 0, kKey)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    support::FakeServer fake;
    // Declared for the API key as well, so that a needless log-in would succeed and show up in the
    // count instead of as a failed request.
    fake.login(kBase, kToken, kUid);
    fake.get(c.url, 200, items_page({}));

    support::Answer a = support::list(c.settings, "");
    ASSERT_EQ(a.rc, LVRCH_OK) << a.error;
    EXPECT_EQ(a.json, "{\"items\":[]}");
    EXPECT_EQ(fake.logins(kBase), c.logs_in ? 1 : 0);
    EXPECT_EQ(fake.calls("GET", c.url), 1);
    // A log-in plus one page for user names, only the page for the key. The empty list at the top
    // level causes no further request.
    EXPECT_EQ(fake.total(), c.logs_in ? 2 : 1);
  }
}

// Refusing the id first also keeps it out of the request path and query, where text such as "../7"
// would change the URL.
TEST(ListingFolderId, MalformedIdsAreRefusedBeforeAnyRequest) {
  const char *bad[] = {
      "123456789012345678901",             // 21 digits
      "12g",                               // a letter beyond the hex digits
      "0123456789abcdef0123456789abcdeg",  // 32 characters, one of them "g"
      "../7",
  };
  // With a user name and no cached token the password would go out in a
  // log-in first; nothing is sent for a malformed id either way.
  for (const std::string &settings : {key_settings(), user_settings()}) {
    for (const char *id : bad) {
      SCOPED_TRACE(settings + " " + id);
      support::FakeServer fake;
      // With this route a log-in would succeed, so a check made too late would be seen in the
      // request count below.
      fake.login(kBase, kToken, kUid);
      support::Answer a = support::list(settings, id);
      EXPECT_EQ(a.rc, LVRCH_E_NOTFOUND);
      EXPECT_EQ(a.error, "folder id is not an Emby item id");
      EXPECT_EQ(a.json, "{\"error\":\"folder id is not an Emby item id\"}");
      EXPECT_EQ(lvemby_fake_calls(nullptr, nullptr), 0);
    }
  }
  // Settings errors still come first, and no transport is needed for either.
  support::FakeServer fake;
  // Both the settings and the id are bad here, and the settings message wins.
  EXPECT_EQ(support::list("{}", "../7").error, "FullUrl (or ServerUrl / HostName) is required");
  // With no transport selected, any attempt to send would fail with another message than the one
  // about the id.
  lvemby_set_io(nullptr);
  EXPECT_EQ(support::list(user_settings(), "../7").error, "folder id is not an Emby item id");
}

TEST(ListingFailures, PageFailuresAreReportedWithTheListLabel) {
  // Built with an empty token because "list:" messages show the URL without "api_key". The
  // transport failure below differs: it keeps the parameter and masks its value as "***".
  const std::string top_url = page_url("", "", 0, "");
  const std::string folder_url = page_url("", "7", 0, "");
  struct Case {
    const char *name;
    std::string folder;
    int code;  // 0: the transport fails
    std::string body;
    // A 404 or 410 means a missing folder only when a folder was asked for. At the top level the
    // same status is LVRCH_E_PROTOCOL.
    int rc;
    std::string error;
  } cases[] = {
      {"404 at the top level", "", 404, kNotFound, LVRCH_E_PROTOCOL,
       "list: " + top_url + " answered HTTP 404: " + kNotFound},
      {"410 at the top level", "", 410, "", LVRCH_E_PROTOCOL,
       "list: " + top_url + " answered HTTP 410"},
      {"404 for a folder", "7", 404, kNotFound, LVRCH_E_NOTFOUND,
       "list: " + folder_url + " answered HTTP 404: " + kNotFound},
      {"410 for a folder", "7", 410, "Gone", LVRCH_E_NOTFOUND,
       "list: " + folder_url + " answered HTTP 410: Gone"},
      {"transport failure", "7", 0, "", LVRCH_E_NETWORK,
       "GET " + folder_url + "&api_key=***: connection refused"},
      {"answer that is not JSON", "7", 200, "<html>", LVRCH_E_PROTOCOL,
       "/Items answered something that is not a JSON object"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    support::FakeServer fake;
    // The request itself carries the real key, unlike the URLs in the expected messages.
    const std::string url = page_url("", c.folder, 0, kKey);
    if (c.code)
      fake.get(url, c.code, c.body);
    else
      lvemby_fake_fail("GET", url.c_str(), nullptr);

    support::Answer a = support::list(key_settings(), c.folder.c_str());
    EXPECT_EQ(a.rc, c.rc);
    EXPECT_EQ(a.error, c.error);
    EXPECT_EQ(a.json, support::envelope(c.error));
    // A failed listing leaves no result text; the error reaches the host through the envelope
    // alone.
    EXPECT_EQ(a.result, "");
    // A failed page ends the operation: no retry, no next page and no existence check.
    EXPECT_EQ(fake.total(), 1);
  }
}

// The one spelling of a page request and of a look-up, byte for byte: every
// other test builds them from the constants with support::page_url and
// support::lookup_url, so this is where a change of the page size or of a
// Fields list shows.
TEST(ListingPaging, RequestsSpellThePageSizeAndTheFields) {
  const std::string page = kBase +
                           "/Items?ParentId=7&Fields=ParentId%2CProductionYear%2CSize"
                           "%2CProviderIds%2CContainer&SortBy=SortName&SortOrder=Ascending"
                           "&StartIndex=0&Limit=500&api_key=k3y9";
  EXPECT_EQ(page_url("", "7", 0, kKey), page);
  EXPECT_EQ(lookup_url("", "7", kKey),
            kBase + "/Items?Ids=7&Fields=ParentId%2CSize%2CContainer&api_key=k3y9");

  support::FakeServer fake;
  fake.get(page, 200, items_page({item("1", "7")}));
  support::Answer a = support::list(key_settings(), "7");
  ASSERT_EQ(a.rc, LVRCH_OK) << a.error;
  EXPECT_EQ(fake.total(), 1);
}

TEST(ListingPaging, FullPageEndsAtTheGivenTotalOrAtAnEmptyNextPage) {
  for (bool with_total : {true, false}) {
    SCOPED_TRACE(with_total ? "TotalRecordCount of a page" : "no TotalRecordCount");
    support::FakeServer fake;
    fake.get(page_url("", "", 0, kKey), 200,
             items_page(items(1, kPage, ""), with_total ? kPage : -1));
    fake.get(page_url("", "", kPage, kKey), 200, items_page({}));

    support::Answer a = support::list(key_settings(), nullptr);
    ASSERT_EQ(a.rc, LVRCH_OK) << a.error;
    EXPECT_EQ(listed(a), (size_t)kPage);
    EXPECT_EQ(fake.calls("GET", page_url("", "", kPage, kKey)), with_total ? 0 : 1);
    EXPECT_EQ(fake.total(), with_total ? 1 : 2);
  }
}

TEST(ListingPaging, FolderOfTwoPagesAndAPartTakesThreePagesInOrder) {
  support::FakeServer fake;
  constexpr int kAll = 2 * kPage + 234;
  const std::vector<std::string> all = items(1, kAll, "7");
  for (int start : {0, kPage, 2 * kPage}) {
    std::vector<std::string> slice(all.begin() + start,
                                   all.begin() + std::min<int>(start + kPage, kAll));
    fake.get(page_url("", "7", start, kKey), 200, items_page(slice, kAll));
  }

  support::Answer a = support::list(key_settings(), "7");
  ASSERT_EQ(a.rc, LVRCH_OK) << a.error;
  for (int start : {0, kPage, 2 * kPage})
    EXPECT_EQ(fake.calls("GET", page_url("", "7", start, kKey)), 1);
  EXPECT_EQ(fake.total(), 3);

  // The listing is the concatenation of the pages, in the order served.
  std::vector<char> expected(1 << 20);
  ASSERT_EQ(lvemby_parse_items(items_page(all).c_str(), expected.data(), (int)expected.size()),
            LVRCH_OK);
  EXPECT_EQ(a.json, expected.data());
}

// A long list grows by a fraction of its size; an item that needs more than
// that fraction (a container of 300,000 control characters, written as
// 1.8 MB of escapes, after 20,000 small items) must still find its room,
// counted or not.
TEST(ListingPaging, AnItemLargerThanTheListsGrowthStepIsWrittenWhole) {
  constexpr int kSmall = 20000;
  std::string escaped;
  for (int i = 0; i < 300000; i++) escaped += "\\u0001";
  const std::string big =
      "{\"Id\":\"9999999\",\"Name\":\"Big\",\"ParentId\":\"7\",\"Container\":\"" + escaped + "\"}";
  for (long long total : {(long long)kSmall + 1, -1LL}) {
    SCOPED_TRACE(total < 0 ? "without a total" : "with its total");
    support::FakeServer fake;
    const std::vector<std::string> all = items(1, kSmall, "7");
    for (int start = 0; start < kSmall; start += kPage) {
      std::vector<std::string> slice(all.begin() + start,
                                     all.begin() + std::min(start + kPage, kSmall));
      fake.get(page_url("", "7", start, kKey), 200, items_page(slice, total));
    }
    fake.get(page_url("", "7", kSmall, kKey), 200, items_page({big}, total));
    fake.get(page_url("", "7", kSmall + 1, kKey), 200, items_page({}, total));

    support::Answer a = support::list(key_settings(), "7");
    ASSERT_EQ(a.rc, LVRCH_OK) << a.error;
    EXPECT_EQ(listed(a), (size_t)kSmall + 1);
    // Found by its head, then compared once: a search for the whole 1.8 MB
    // text would compare it at every quote of the listing.
    const std::string container = "\"container\":\"" + escaped + "\"";
    const size_t at = a.json.find(container.substr(0, 32));
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(a.json.compare(at, container.size(), container), 0);
    EXPECT_EQ(a.json.find(container.substr(0, 32), at + 1), std::string::npos);
    EXPECT_EQ(a.json.substr(a.json.size() - 2), "]}");
  }
}

TEST(ListingPaging, StartIndexAdvancesByTheItemObjectsOfAPageIncludingSkippedOnes) {
  support::FakeServer fake;
  std::vector<std::string> first = items(1, kPage - 2, "");
  first.push_back("{\"Id\":\"abc\",\"Name\":\"no valid id\"}");
  first.push_back(item("1", ""));  // repeats an id of this page
  fake.get(page_url("", "", 0, kKey), 200, items_page(first));
  fake.get(page_url("", "", kPage, kKey), 200, items_page({item("999", "")}));

  support::Answer a = support::list(key_settings(), "");
  ASSERT_EQ(a.rc, LVRCH_OK) << a.error;
  EXPECT_EQ(listed(a), (size_t)kPage - 1);
  EXPECT_EQ(fake.calls("GET", page_url("", "", kPage, kKey)), 1);
  EXPECT_EQ(fake.total(), 2);
}

// One page that the fake serves: `n` new items from id `start + 1` on.
struct ServedPage {
  long long start;
  int n;
  long long total;  // -1: no "TotalRecordCount"
};

// A server may hand out pages shorter than the page size asked (its own cap, a
// proxy); a known total then decides, and only without one does a short page
// end the listing. The pages after the first `fetched` ones must not be asked.
struct ShortPagesCase {
  const char *name;
  std::vector<ServedPage> pages;
  // How many of the leading `pages` are requested. The others are declared only as traps, so that
  // asking for them would be answered and counted.
  size_t fetched;
  size_t listed;
};

TEST(ListingPaging, ShortPagesGoOnUntilTheTotalUnlessEmptyOrUncounted) {
  // Traced: 100 + 100 + 50 reaches the total of 250, so the fourth page is not asked. Without a
  // total, 100 items are fewer than 500 and end the listing. An empty page ends it even at 100 of
  // 1000, as going on would ask for the same StartIndex again.
  const std::vector<ShortPagesCase> cases = {
      {"pages of 100 with a total of 250",
       {{0, 100, 250}, {100, 100, 250}, {200, 50, 250}, {250, 100, 250}},
       3,
       250},
      {"short page without a total", {{0, 100, -1}, {100, 100, -1}}, 1, 100},
      {"empty page before the total", {{0, 100, 1000}, {100, 0, 1000}, {200, 100, 1000}}, 2, 100},
  };
  for (const ShortPagesCase &c : cases) {
    SCOPED_TRACE(c.name);
    support::FakeServer fake;
    // Ids continue from page to page (1 to 100, then 101 to 200), so no item is dropped as a
    // repeat and the listed count equals the items served.
    for (const ServedPage &p : c.pages)
      fake.get(page_url("", "", p.start, kKey), 200,
               items_page(items((int)p.start + 1, p.n, ""), p.total));

    support::Answer a = support::list(key_settings(), nullptr);
    ASSERT_EQ(a.rc, LVRCH_OK) << a.error;
    EXPECT_EQ(listed(a), c.listed);
    // Checks each declared page on its own, so a page that was skipped and another that was asked
    // in its place cannot cancel out in the total.
    for (size_t i = 0; i < c.pages.size(); i++) {
      EXPECT_EQ(fake.calls("GET", page_url("", "", c.pages[i].start, kKey)), i < c.fetched ? 1 : 0)
          << "StartIndex " << c.pages[i].start;
    }
    EXPECT_EQ(fake.total(), (int)c.fetched);
  }
}

TEST(ListingPaging, EndlessServerStopsAfterOneThousandPages) {
  support::FakeServer fake;
  const std::string same = items_page(items(1, kPage, ""));
  for (long long start = 0; start <= 1000LL * kPage; start += kPage)
    fake.get(page_url("", "", start, kKey), 200, same);

  support::Answer a = support::list(key_settings(), "");
  EXPECT_EQ(a.rc, LVRCH_E_PROTOCOL);
  EXPECT_EQ(a.error, "folder needs more than 1000 pages");
  EXPECT_EQ(a.result, "");
  EXPECT_EQ(fake.calls("GET", page_url("", "", 999LL * kPage, kKey)), 1);
  EXPECT_EQ(fake.calls("GET", page_url("", "", 1000LL * kPage, kKey)), 0);
  EXPECT_EQ(fake.total(), 1000);
}

// How a session checks that folder 77 exists after an empty listing.
struct CheckMode {
  const char *name;
  std::string settings;
  std::string token;
  bool by_user_path;  // else "/Items?Ids=" without a UserId
  // Log-in requests the session needs before its first page, added to the expected total.
  int logins;
};

// The legacy tree is the mixed case: it logs in like the default tree but looks the folder up
// without naming the user, like an API key.
std::vector<CheckMode> check_modes() {
  return {
      {"user name, default tree", user_settings(), kToken, true, 1},
      {"user name, legacy tree", user_settings("legacy"), kToken, false, 1},
      {"API key", key_settings(), kKey, false, 0},
  };
}

TEST(ListingExistenceCheck, EmptyFolderIsCheckedByUserPathOrByLookup) {
  struct Outcome {
    const char *name;
    // Used for the user path only. The lookup is always answered 200, and its item list alone
    // tells whether the folder exists.
    int code;          // status of the user path's answer
    // Item 78 makes "missing" work for the lookup: the answer holds an item, but not the one asked
    // for. The user path gets a plain 404 in that row.
    std::string item;  // the user path's item (unless 404), the lookup's only item
    int rc;
    std::string result;  // JSON on success, else the message
  } outcomes[] = {
      {"missing", 404, "{\"Id\":\"78\",\"IsFolder\":true}", LVRCH_E_NOTFOUND,
       "folder 77 does not exist"},
      {"answered by another item", 200, "{\"Id\":\"78\",\"IsFolder\":true}", LVRCH_E_NOTFOUND,
       "folder 77 does not exist"},
      {"a file", 200, "{\"Id\":\"77\",\"Name\":\"Film\",\"IsFolder\":false}", LVRCH_E_NOTFOUND,
       "folder 77 does not exist (it is a file)"},
      {"a folder", 200, "{\"Id\":\"77\",\"Name\":\"Films\",\"IsFolder\":true}", LVRCH_OK,
       "{\"items\":[]}"},
  };
  for (const CheckMode &m : check_modes()) {
    for (const Outcome &o : outcomes) {
      SCOPED_TRACE(std::string(m.name) + ", folder " + o.name);
      support::FakeServer fake;
      fake.login(kBase, kToken, kUid);
      const std::string uid = m.by_user_path ? kUid : "";
      // The empty page is what makes the library check the folder: it cannot tell an empty folder
      // from one that does not exist.
      fake.get(page_url(uid, "77", 0, m.token), 200, items_page({}, 0));
      const std::string check =
          m.by_user_path ? user_item_url("77", m.token) : lookup_url("", "77", m.token);
      if (m.by_user_path)
        fake.get(check, o.code, o.code == 404 ? kNotFound : o.item);
      else
        fake.get(check, 200, items_page({o.item}));

      support::Answer a = support::list(m.settings, "77");
      EXPECT_EQ(a.rc, o.rc);
      // `result` holds either kind of text, so the return code decides which field it is compared
      // with.
      EXPECT_EQ(o.rc == LVRCH_OK ? a.json : a.error, o.result);
      EXPECT_EQ(fake.calls("GET", check), 1);
      // No other request: in particular none that names the user when the
      // check goes through "/Items?Ids=".
      EXPECT_EQ(fake.total(), m.logins + 2);
    }
  }
}

TEST(ListingExistenceCheck, FolderWhoseItemsAllNameItAsParentIsNotChecked) {
  support::FakeServer fake;
  fake.login(kBase, kToken, kUid);
  // Three children naming folder 77 prove that it exists. No route is declared for the check, so
  // making one would be answered 404 and fail the listing.
  fake.get(page_url(kUid, "77", 0, kToken), 200, items_page(items(1, 3, "77"), 3));

  support::Answer a = support::list(user_settings(), "77");
  ASSERT_EQ(a.rc, LVRCH_OK) << a.error;
  EXPECT_EQ(listed(a), 3u);
  EXPECT_EQ(fake.calls("GET", user_item_url("77", kToken)), 0);
  // The log-in and the page.
  EXPECT_EQ(fake.total(), 2);
}

TEST(ListingExistenceCheck, ItemNotNamingTheFolderTriggersTheCheckAndIsKept) {
  struct Case {
    const char *name;
    // Listed next to item 1, which does name folder 77: one item that does not is enough to cause
    // the check.
    std::string odd_item;
  } cases[] = {
      {"item without ParentId", item("2", "")},
      {"item of another folder", item("2", "78")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    support::FakeServer fake;
    fake.login(kBase, kToken, kUid);
    fake.get(page_url(kUid, "77", 0, kToken), 200, items_page({item("1", "77"), c.odd_item}));
    // The check must succeed here, since a folder that turns out missing would fail the listing
    // and hide whether the odd item is kept.
    fake.get(user_item_url("77", kToken), 200, "{\"Id\":\"77\",\"IsFolder\":true}");

    support::Answer a = support::list(user_settings(), "77");
    ASSERT_EQ(a.rc, LVRCH_OK) << a.error;
    EXPECT_EQ(listed(a), 2u);
    // The check concerns the folder only. Once it passes, the item stays in the list whatever
    // parent it names.
    EXPECT_NE(a.json.find("\"id\":\"2\""), std::string::npos);
    EXPECT_EQ(fake.calls("GET", user_item_url("77", kToken)), 1);
  }
}

TEST(ListingExistenceCheck, CheckFailuresCarryTheirOwnLabels) {
  // Written out without a query because messages drop "api_key", the only parameter of this URL.
  // The lookup keeps its other parameters.
  const std::string user_path = kBase + "/Users/" + kUid + "/Items/77";
  const std::string lookup = support::lookup_url(kBase, "", "77");
  struct Case {
    const char *name;
    bool by_user_path;
    int code;
    std::string body;
    // The status decides as follows: 404 and 410 mean a missing folder, 500 is a network error,
    // and a 200 without a usable Id is a protocol error.
    int rc;
    std::string error;
  } cases[] = {
      {"user path answered 410", true, 410, "Gone", LVRCH_E_NOTFOUND,
       "item: " + user_path + " answered HTTP 410: Gone"},
      {"user path answered 500", true, 500, "", LVRCH_E_NETWORK,
       "item: " + user_path + " answered HTTP 500"},
      {"user path answered no item", true, 200, "{\"Name\":\"x\"}", LVRCH_E_PROTOCOL,
       "item answer has no valid Id"},
      {"lookup answered 404", false, 404, kNotFound, LVRCH_E_NOTFOUND,
       "lookup: " + lookup + " answered HTTP 404: " + kNotFound},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    support::FakeServer fake;
    fake.login(kBase, kToken, kUid);
    std::string settings = c.by_user_path ? user_settings() : key_settings();
    std::string token = c.by_user_path ? kToken : kKey;
    // An empty page without a total ends the listing at once and leads straight to the check,
    // whose failure is then the only one possible.
    fake.get(page_url(c.by_user_path ? kUid : "", "77", 0, token), 200, items_page({}));
    fake.get(c.by_user_path ? user_item_url("77", token) : lookup_url("", "77", token), c.code,
             c.body);

    support::Answer a = support::list(settings, "77");
    EXPECT_EQ(a.rc, c.rc);
    EXPECT_EQ(a.error, c.error);
  }
}

TEST(ListingJson, SmallFolderIsWrittenAsTheItemListDocument) {
  support::FakeServer fake;
  const std::string film = support::film_answer("7");
  const std::string extras =
      "{\"Id\":\"8\",\"Name\":\"AC/DC\",\"ParentId\":7,\"IsFolder\":true,\"Type\":\"Folder\","
      "\"Size\":55}";
  fake.get(page_url("", "7", 0, kKey), 200, items_page({film, extras}, 2));

  support::Answer a = support::list(key_settings(), "7");
  ASSERT_EQ(a.rc, LVRCH_OK) << a.error;
  using support::json_string;
  EXPECT_EQ(a.json, "{\"items\":[" + support::film_item("7") + "," +
                        support::item_json({{"name", json_string("AC\xE2\x88\x95"
                                                                 "DC")},
                                            {"path", json_string("8")},
                                            {"folder", "true"},
                                            {"kind", json_string("dir")},
                                            {"size", "-1"},
                                            {"id", json_string("8")},
                                            {"parent_id", json_string("7")},
                                            {"title", json_string("AC/DC")},
                                            {"type", json_string("Folder")}}) +
                        "]}");
  EXPECT_EQ(a.result, a.json);
  EXPECT_EQ(a.error, "");
  EXPECT_EQ(fake.total(), 1);
}

}  // namespace
