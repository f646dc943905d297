// The flat tool that turns one raw Emby item page into the item-list JSON:
// its status, the caller's buffer and the thread's last result and error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lvrch.h"
#include "support.h"

namespace {

const std::string kPageText = "{\"Items\":[" + support::film_answer("45") +
                              ",{\"Id\":\"123\",\"Name\":\"again\"},7,{\"Id\":\"abc\"},"
                              "{\"Id\":9,\"Name\":\"Box/Set\",\"IsFolder\":\"TRUE\",\"Size\":5}],"
                              "\"TotalRecordCount\":3}";
const char *const kPage = kPageText.c_str();
const std::string kJson = "{\"items\":[" + support::film_item("45") + "," +
                          support::item_json({{"name", support::json_string("Box\xE2\x88\x95Set")},
                                              {"path", support::json_string("9")},
                                              {"folder", "true"},
                                              {"kind", support::json_string("dir")},
                                              {"size", "-1"},
                                              {"id", support::json_string("9")},
                                              {"title", support::json_string("Box/Set")}}) +
                          "]}";

using support::dirty_slots;

TEST(ParseItemsExport, WritesTheItemListWhenItFitsExactly) {
  // Leaves an error message behind, so the empty lvemby_last_error at the end shows that a success
  // clears it.
  ASSERT_EQ(lvemby_parse_items("not json", nullptr, 0), LVRCH_E_PROTOCOL);
  // One byte more than the text for the terminating NUL, the smallest capacity that works.
  std::vector<char> out(kJson.size() + 1, '#');
  EXPECT_EQ(lvemby_parse_items(kPage, out.data(), (int)out.size()), LVRCH_OK);
  EXPECT_EQ(std::string(out.data()), kJson);
  EXPECT_EQ(std::string(lvemby_result_json()), kJson);
  EXPECT_STREQ(lvemby_last_error(), "");
}

TEST(ParseItemsExport, EmptyPageGivesAnEmptyList) {
  char out[64];
  EXPECT_EQ(lvemby_parse_items("{\"Items\":[]}", out, sizeof out), LVRCH_OK);
  EXPECT_STREQ(out, "{\"items\":[]}");
  EXPECT_STREQ(lvemby_result_json(), "{\"items\":[]}");
}

TEST(ParseItemsExport, TooSmallBufferGetsOnlyAnEmptyTextButTheResultIsKept) {
  // The first capacity is one byte short, as the NUL no longer fits. The second has room for the
  // NUL alone.
  for (size_t cap : {kJson.size(), (size_t)1}) {
    std::vector<char> out(kJson.size() + 1, '#');
    EXPECT_EQ(lvemby_parse_items(kPage, out.data(), (int)cap), LVRCH_E_BUFFER) << cap;
    EXPECT_EQ(out[0], '\0');
    // Only the first byte may change. A truncated copy would overwrite some of the "#" that
    // follow.
    EXPECT_EQ(std::string(out.begin() + 1, out.end()), std::string(kJson.size(), '#'));
    EXPECT_EQ(std::string(lvemby_result_json()), kJson);
    EXPECT_STREQ(lvemby_last_error(), "output buffer too small");
  }
}

TEST(ParseItemsExport, NoBufferOrNoCapacityLeavesTheJsonForTheCaller) {
  struct Case {
    bool with_buffer;
    // A capacity of zero or less counts as no buffer, even with a pointer given, and returns
    // LVRCH_OK. From 1 upwards a text that does not fit is LVRCH_E_BUFFER.
    int cap;
  } cases[] = {{false, 1 << 16}, {false, 0}, {true, 0}, {true, -1}, {true, -100000}};
  for (const Case &c : cases) {
    // Run before each case, so that leftovers of the previous one cannot satisfy the checks of
    // result and error.
    dirty_slots();
    std::vector<char> out(16, '#');
    EXPECT_EQ(lvemby_parse_items(kPage, c.with_buffer ? out.data() : nullptr, c.cap), LVRCH_OK)
        << c.cap;
    EXPECT_EQ(std::string(out.begin(), out.end()), std::string(16, '#'));
    EXPECT_EQ(std::string(lvemby_result_json()), kJson);
    EXPECT_STREQ(lvemby_last_error(), "");
  }
}

TEST(ParseItemsExport, NullBodyIsAProtocolError) {
  dirty_slots();
  // Seven "#" and the NUL fill the array. On a protocol error the buffer stays as it was, unlike
  // the too small buffer, which is set to an empty text.
  char out[8] = "#######";
  EXPECT_EQ(lvemby_parse_items(nullptr, out, sizeof out), LVRCH_E_PROTOCOL);
  EXPECT_STREQ(lvemby_last_error(), "body is NULL");
  EXPECT_STREQ(lvemby_result_json(), "");
  EXPECT_STREQ(out, "#######");
}

TEST(ParseItemsExport, PageFailuresReportTheirStatusAndMessage) {
  struct Case {
    const char *body;
    const char *msg;
  } cases[] = {
      {"", "/Items answered something that is not a JSON object"},
      {"[{\"Id\":\"1\"}]", "/Items answered something that is not a JSON object"},
      {"{\"Items\":[{\"Id\":\"1\"}]", "/Items answered something that is not a JSON object"},
      {"{\"Items\":{}}", "/Items answer has no Items array"},
      {"{\"TotalRecordCount\":0}", "/Items answer has no Items array"},
  };
  // Only the outer shape can fail a page. The third body lacks its closing brace and is refused
  // whole, although its one item is complete.
  for (const Case &c : cases) {
    dirty_slots();
    char out[8] = "#######";
    EXPECT_EQ(lvemby_parse_items(c.body, out, sizeof out), LVRCH_E_PROTOCOL) << c.body;
    EXPECT_STREQ(lvemby_last_error(), c.msg) << c.body;
    EXPECT_STREQ(lvemby_result_json(), "") << c.body;
    EXPECT_STREQ(out, "#######") << c.body;
  }
}

// More than 100000 new items fail the whole page: no partial list is handed out.
TEST(ParseItemsExport, RefusesAPageOfMoreThanOneHundredThousandItems) {
  std::string page = "{\"Items\":[";
  // The ids must differ, because repeats are skipped and would not count. 100001 is the first
  // number over the limit.
  for (int i = 1; i <= 100001; i++)
    page += (i > 1 ? ",{\"Id\":" : "{\"Id\":") + std::to_string(i) + "}";
  page += "]}";
  // Called without a buffer, so the failure cannot come from a lack of room.
  EXPECT_EQ(lvemby_parse_items(page.c_str(), nullptr, 0), LVRCH_E_PROTOCOL);
  EXPECT_STREQ(lvemby_last_error(), "folder has more than 100000 items");
  EXPECT_STREQ(lvemby_result_json(), "");
}

}  // namespace
