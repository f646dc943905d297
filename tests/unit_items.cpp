// Item records, the accumulated item list with its id table, and the
// item-list JSON written from it.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lvemby_internal.h"

namespace {

std::string show(const char *s) { return s ? std::string("\"") + s + "\"" : "null"; }

// One item answer read with lvemby_parse_item, released at scope end.
struct Item {
  lvemby_item e{};
  int rc;
  char msg[256] = {0};

  explicit Item(const std::string &body) {
    rc = lvemby_parse_item(body.data(), body.size(), &e, msg, sizeof msg);
  }
  ~Item() { lvemby_item_free(&e); }
  Item(const Item &) = delete;
  Item &operator=(const Item &) = delete;

  std::string json() const {
    lvemby_buf b = {};
    EXPECT_EQ(lvemby_item_json(&b, &e), 0);
    std::string s(b.p ? b.p : "");
    lvemby_buf_free(&b);
    return s;
  }
};

struct PageResult {
  int rc;
  size_t page_n;
  long long total;
  std::string msg;
};

// An item list fed page by page, released at scope end.
struct List {
  lvemby_items it{};

  List() = default;
  ~List() { lvemby_items_free(&it); }
  List(const List &) = delete;
  List &operator=(const List &) = delete;

  PageResult add(const std::string &body) {
    char msg[256] = {0};
    PageResult r{0, 12345, 12345, ""};
    r.rc = lvemby_parse_items_page(body.data(), body.size(), &it, &r.page_n, &r.total, msg,
                                   sizeof msg);
    r.msg = msg;
    return r;
  }
  std::string ids() const {
    std::string s;
    for (size_t i = 0; i < it.n; i++) s += (i ? "," : "") + std::string(it.v[i].id);
    return s;
  }
  std::string json() const {
    lvemby_buf b = {};
    EXPECT_EQ(lvemby_items_json(&b, &it), 0);
    std::string s(b.p ? b.p : "");
    lvemby_buf_free(&b);
    return s;
  }
};

std::string page_of(const std::string &items) { return "{\"Items\":[" + items + "]}"; }

// `count` items with the numeric ids first, first+1, ...
std::string numbered_page(size_t first, size_t count) {
  std::string items;
  for (size_t i = 0; i < count; i++)
    items += (i ? ",{\"Id\":\"" : "{\"Id\":\"") + std::to_string(first + i) + "\"}";
  return page_of(items);
}

// The list's structural rules: valid unique ids, each entered in the table
// exactly once, the table a power of two and never more than half full.
void expect_list_sound(const lvemby_items &it) {
  ASSERT_LE(it.n, it.cap);
  if (it.n == 0) return;
  ASSERT_NE(it.hcap, 0u);
  EXPECT_EQ(it.hcap & (it.hcap - 1), 0u) << "hcap " << it.hcap;
  EXPECT_LE(2 * it.n, it.hcap) << "n " << it.n << " hcap " << it.hcap;
  std::vector<int> seen(it.n, 0);
  for (size_t s = 0; s < it.hcap; s++) {
    if (!it.h[s]) continue;
    ASSERT_LE(it.h[s], it.n);
    seen[it.h[s] - 1]++;
  }
  for (size_t i = 0; i < it.n; i++) {
    ASSERT_EQ(seen[i], 1) << "item " << i;
    ASSERT_TRUE(lvemby_id_ok(it.v[i].id)) << it.v[i].id;
    ASSERT_EQ(lvemby_items_find(&it, it.v[i].id), (long)i) << it.v[i].id;
  }
}

const char kFilmAnswer[] =
    "{\"Name\":\"Film\",\"Id\":\"123\",\"ParentId\":\"45\",\"Type\":\"Movie\","
    "\"MediaType\":\"Video\",\"Container\":\"mkv\",\"Size\":1024,\"ProductionYear\":2001,"
    "\"IsFolder\":false,\"ProviderIds\":{\"Imdb\":\"tt0000001\",\"Tmdb\":\"42\"}}";
const char kFilmJson[] =
    "{\"name\":\"Film\",\"path\":\"123\",\"folder\":false,\"kind\":\"file\",\"size\":1024,"
    "\"mtime_ms\":-1,\"id\":\"123\",\"parent_id\":\"45\",\"title\":\"Film\",\"year\":2001,"
    "\"type\":\"Movie\",\"media_type\":\"Video\",\"container\":\"mkv\",\"imdb\":\"tt0000001\","
    "\"tmdb\":\"42\",\"available\":true}";

/* ----- the item-list JSON ------------------------------------------------ */

TEST(ItemJson, FilmIsWrittenWithEveryFieldInOrder) {
  Item film(kFilmAnswer);
  ASSERT_EQ(film.rc, LVRCH_OK) << film.msg;
  EXPECT_EQ(film.json(), kFilmJson);
}

TEST(ItemJson, FolderIsADirWithoutSizeAndAbsentFieldsAreNull) {
  Item folder("{\"Id\":\"7\",\"Name\":\"Films\",\"IsFolder\":true,\"Size\":100}");
  ASSERT_EQ(folder.rc, LVRCH_OK) << folder.msg;
  EXPECT_EQ(folder.json(),
            "{\"name\":\"Films\",\"path\":\"7\",\"folder\":true,\"kind\":\"dir\",\"size\":-1,"
            "\"mtime_ms\":-1,\"id\":\"7\",\"parent_id\":null,\"title\":\"Films\",\"year\":null,"
            "\"type\":null,\"media_type\":null,\"container\":null,\"imdb\":null,\"tmdb\":null,"
            "\"available\":false}");
}

TEST(ItemJson, ListsAreWrappedAndSeparatedInFirstSeenOrder) {
  List empty;
  EXPECT_EQ(empty.json(), "{\"items\":[]}");

  List two;
  ASSERT_EQ(two.add(page_of(kFilmAnswer + std::string(",{\"Id\":\"9\"}"))).rc, LVRCH_OK);
  EXPECT_EQ(two.json(),
            std::string("{\"items\":[") + kFilmJson +
                ",{\"name\":\"9\",\"path\":\"9\",\"folder\":false,\"kind\":\"file\","
                "\"size\":-1,\"mtime_ms\":-1,\"id\":\"9\",\"parent_id\":null,\"title\":null,"
                "\"year\":null,\"type\":null,\"media_type\":null,\"container\":null,"
                "\"imdb\":null,\"tmdb\":null,\"available\":false}]}");
}

TEST(ItemJson, TextsAreEscapedAsJsonStrings) {
  Item e("{\"Id\":\"1\",\"Name\":\"say \\\"hi\\\"\\\\\\n\",\"Type\":\"a\\u0001b\"}");
  ASSERT_EQ(e.rc, LVRCH_OK) << e.msg;
  std::string j = e.json();
  EXPECT_NE(j.find("\"title\":\"say \\\"hi\\\"\\\\\\n\""), std::string::npos) << j;
  EXPECT_NE(j.find("\"name\":\"say \\\"hi\\\"\\\\_\""), std::string::npos) << j;
  EXPECT_NE(j.find("\"type\":\"a\\u0001b\""), std::string::npos) << j;
}

/* ----- single item fields -------------------------------------------------- */

TEST(ItemFields, IsFolderIsTrueOrAnyCaseOfTheStringTrue) {
  struct Case {
    const char *value;
    int folder;
  } cases[] = {
      {"true", 1},    {"\"TRUE\"", 1}, {"\"true\"", 1},  {"\"tRuE\"", 1}, {"false", 0},
      {"1", 0},       {"\"yes\"", 0},  {"\"true \"", 0}, {"\"\"", 0},     {"null", 0},
      {"[true]", 0},  {"\"false\"", 0},
  };
  for (const Case &c : cases) {
    Item e(std::string("{\"Id\":\"1\",\"IsFolder\":") + c.value + "}");
    ASSERT_EQ(e.rc, LVRCH_OK) << c.value;
    EXPECT_EQ(e.e.is_folder, c.folder) << c.value;
  }
  Item absent("{\"Id\":\"1\"}");
  EXPECT_EQ(absent.e.is_folder, 0);
}

TEST(ItemFields, SizeIsWholeNonNegativeBytesOfFilesOnly) {
  struct Case {
    const char *fields;
    long long size;
  } cases[] = {
      {"\"Size\":1024", 1024},
      {"\"Size\":0", 0},
      {"\"Size\":1024.7", 1024},
      {"\"Size\":9007199254740993", 9007199254740993LL},
      {"\"Size\":-5", -1},
      {"\"Size\":-0.5", -1},
      {"\"Size\":\"5\"", -1},
      {"\"Size\":true", -1},
      {"\"Size\":1e19", -1},
      {"\"Size\":null", -1},
      {"\"IsFolder\":true,\"Size\":100", -1},
      {"\"IsFolder\":\"True\",\"Size\":100", -1},
      {"\"Name\":\"x\"", -1},
  };
  for (const Case &c : cases) {
    Item e(std::string("{\"Id\":\"1\",") + c.fields + "}");
    ASSERT_EQ(e.rc, LVRCH_OK) << c.fields;
    EXPECT_EQ(e.e.size, c.size) << c.fields;
  }
}

TEST(ItemFields, ProductionYearKeptOnlyFrom1800To9999AndDecidesAvailability) {
  struct Case {
    const char *value;
    int year;
  } cases[] = {
      {"1799", 0},   {"1800", 1800},   {"9999", 9999}, {"10000", 0},  {"2001.9", 2001},
      {"\"2001\"", 0}, {"-2001", 0},   {"0", 0},       {"4294969297", 0},
  };
  for (const Case &c : cases) {
    Item e(std::string("{\"Id\":\"1\",\"Name\":\"T\",\"ProductionYear\":") + c.value + "}");
    ASSERT_EQ(e.rc, LVRCH_OK) << c.value;
    EXPECT_EQ(e.e.year, c.year) << c.value;
    std::string j = e.json();
    std::string tail = c.year ? ",\"year\":" + std::to_string(c.year) : ",\"year\":null";
    EXPECT_NE(j.find(tail), std::string::npos) << c.value << " " << j;
    EXPECT_NE(j.find(c.year ? ",\"available\":true}" : ",\"available\":false}"),
              std::string::npos)
        << c.value << " " << j;
  }
}

TEST(ItemFields, ProviderIdsMatchKeysInAnyCaseWithNonEmptyStringValues) {
  struct Case {
    const char *ids;
    const char *imdb;
    const char *tmdb;
  } cases[] = {
      {"{\"IMDB\":\"tt1\",\"tmdb\":\"7\"}", "tt1", "7"},
      {"{\"Tmdb\":603}", nullptr, nullptr},
      {"{\"Tmdb\":603,\"TMDB\":\"603\"}", nullptr, "603"},
      {"{\"imdb\":\"\",\"Imdb\":\"tt2\"}", "tt2", nullptr},
      {"{\"imdb\":\"tt3\",\"IMDB\":\"tt4\"}", "tt3", nullptr},
      {"{\"imdb_id\":\"tt5\",\"Imdbx\":\"tt6\",\"imd\":\"tt7\"}", nullptr, nullptr},
      {"{\"imdb\":{\"v\":\"tt8\"},\"tmdb\":[\"9\"]}", nullptr, nullptr},
      {"{}", nullptr, nullptr},
      {"[\"tt9\"]", nullptr, nullptr},
      {"\"tt9\"", nullptr, nullptr},
  };
  for (const Case &c : cases) {
    Item e(std::string("{\"Id\":\"1\",\"ProviderIds\":") + c.ids + "}");
    ASSERT_EQ(e.rc, LVRCH_OK) << c.ids;
    EXPECT_EQ(show(e.e.imdb), show(c.imdb)) << c.ids;
    EXPECT_EQ(show(e.e.tmdb), show(c.tmdb)) << c.ids;
  }
}

TEST(ItemFields, DisplayNameIsCleanedWhileTitleKeepsTheRawName) {
  std::string long_name(1025, 'x');
  struct Case {
    std::string name_json;  // the value of "Name", or "" for no "Name"
    std::string name;
    const char *title;
  } cases[] = {
      {"\"AC/DC\"", "AC\xE2\x88\x95" "DC", "AC/DC"},
      {"\"a\\tb\"", "a_b", "a\tb"},
      {"\"del\\u007f\"", "del_", "del\x7f"},
      {"\"..\"", "77", ".."},
      {"\"...\"", "...", "..."},
      {"\"" + long_name + "\"", "77", long_name.c_str()},
      {"\"\"", "77", nullptr},
      {"42", "77", nullptr},
      {"", "77", nullptr},
  };
  for (const Case &c : cases) {
    std::string body = c.name_json.empty() ? "{\"Id\":77}"
                                           : "{\"Id\":77,\"Name\":" + c.name_json + "}";
    Item e(body);
    ASSERT_EQ(e.rc, LVRCH_OK) << body;
    EXPECT_STREQ(e.e.name, c.name.c_str()) << body;
    EXPECT_EQ(show(e.e.title), show(c.title)) << body;
  }
}

TEST(ItemFields, ItemWithoutNameIsNamedByItsIdAndUnavailable) {
  Item e("{\"Id\":\"5\",\"ProductionYear\":2001}");
  ASSERT_EQ(e.rc, LVRCH_OK);
  EXPECT_STREQ(e.e.name, "5");
  EXPECT_EQ(e.e.title, nullptr);
  std::string j = e.json();
  EXPECT_NE(j.find(",\"title\":null,\"year\":2001,"), std::string::npos) << j;
  EXPECT_NE(j.find(",\"available\":false}"), std::string::npos) << j;
}

TEST(ItemFields, ParentIdIsAnIntegerOrStringTakenAsIs) {
  Item number("{\"Id\":\"1\",\"ParentId\":45}");
  EXPECT_STREQ(number.e.parent_id, "45");
  Item word("{\"Id\":\"1\",\"ParentId\":\"not-an-id\"}");
  EXPECT_STREQ(word.e.parent_id, "not-an-id");
  Item real("{\"Id\":\"1\",\"ParentId\":4.5}");
  EXPECT_EQ(real.e.parent_id, nullptr);
}

// The first member of a repeated key is the one read, whatever its type.
TEST(ItemFields, FirstOfRepeatedKeysCountsEvenWithTheWrongType) {
  Item e("{\"Id\":\"1\",\"Name\":5,\"Name\":\"late\",\"Size\":\"x\",\"Size\":9,"
         "\"IsFolder\":false,\"IsFolder\":true}");
  ASSERT_EQ(e.rc, LVRCH_OK);
  EXPECT_EQ(e.e.title, nullptr);
  EXPECT_STREQ(e.e.name, "1");
  EXPECT_EQ(e.e.size, -1);
  EXPECT_EQ(e.e.is_folder, 0);

  Item bad_first_id("{\"Id\":\"abc\",\"Id\":\"1\"}");
  EXPECT_EQ(bad_first_id.rc, LVRCH_E_PROTOCOL);
}

// A string value is read up to its first NUL byte; one that is empty up to
// there counts as absent.
TEST(ItemFields, StringsEndAtAnEmbeddedNul) {
  Item e("{\"Id\":\"12\\u0000ab\",\"Name\":\"ab\\u0000cd\",\"Container\":\"\\u0000mkv\","
         "\"ProviderIds\":{\"imdb\":\"\\u0000tt1\",\"Imdb\":\"tt2\\u0000x\"}}");
  ASSERT_EQ(e.rc, LVRCH_OK) << e.msg;
  EXPECT_STREQ(e.e.id, "12");
  EXPECT_STREQ(e.e.title, "ab");
  EXPECT_STREQ(e.e.name, "ab");
  EXPECT_EQ(e.e.container, nullptr);
  EXPECT_STREQ(e.e.imdb, "tt2");

  Item empty_id("{\"Id\":\"\\u00001\"}");
  EXPECT_EQ(empty_id.rc, LVRCH_E_PROTOCOL);
}

/* ----- single item answers ------------------------------------------------- */

TEST(ParseItem, AcceptsOnlyAnObjectWithAValidIdAndClearsTheRecordOtherwise) {
  struct Case {
    const char *body;
    const char *msg;
  } cases[] = {
      {"", "item answer is not a JSON object"},
      {"{\"Id\":\"1\"", "item answer is not a JSON object"},
      {"[{\"Id\":\"1\"}]", "item answer is not a JSON object"},
      {"\"1\"", "item answer is not a JSON object"},
      {"{}", "item answer has no valid Id"},
      {"{\"Id\":\"abc\"}", "item answer has no valid Id"},
      {"{\"Id\":\"\"}", "item answer has no valid Id"},
      {"{\"Id\":-5}", "item answer has no valid Id"},
      {"{\"Id\":1.0}", "item answer has no valid Id"},
      {"{\"id\":\"1\"}", "item answer has no valid Id"},
  };
  for (const Case &c : cases) {
    lvemby_item e = {};
    e.is_folder = 1;
    e.year = 2000;
    e.size = 5;
    char msg[256] = {0};
    EXPECT_EQ(lvemby_parse_item(c.body, strlen(c.body), &e, msg, sizeof msg), LVRCH_E_PROTOCOL)
        << c.body;
    EXPECT_STREQ(msg, c.msg) << c.body;
    EXPECT_EQ(e.id, nullptr);
    EXPECT_EQ(e.name, nullptr);
    EXPECT_EQ(e.is_folder, 0);
    EXPECT_EQ(e.year, 0);
    EXPECT_EQ(e.size, 0);
  }
  lvemby_item e = {};
  char msg[64] = {0};
  EXPECT_EQ(lvemby_parse_item(nullptr, 0, &e, msg, sizeof msg), LVRCH_E_PROTOCOL);
  EXPECT_STREQ(msg, "item answer is not a JSON object");
}

TEST(ParseItem, IntegerIdBecomesItsDecimalText) {
  Item e("{\"Id\":12345}");
  ASSERT_EQ(e.rc, LVRCH_OK);
  EXPECT_STREQ(e.e.id, "12345");
  EXPECT_STREQ(e.e.name, "12345");
}

// The body is exactly `len` bytes: no NUL after it, trailing text ignored.
TEST(ParseItem, ReadsExactlyLenBytes) {
  const std::string text = "{\"Id\":\"8\"}";
  std::vector<char> exact(text.begin(), text.end());
  lvemby_item e = {};
  char msg[64] = {0};
  ASSERT_EQ(lvemby_parse_item(exact.data(), exact.size(), &e, msg, sizeof msg), LVRCH_OK);
  EXPECT_STREQ(e.id, "8");
  lvemby_item_free(&e);

  const std::string longer = text + "garbage";
  ASSERT_EQ(lvemby_parse_item(longer.data(), text.size(), &e, msg, sizeof msg), LVRCH_OK);
  lvemby_item_free(&e);
  EXPECT_EQ(e.id, nullptr);
}

/* ----- item pages ---------------------------------------------------------- */

TEST(ItemsPage, CountsObjectsButStoresOnlyThoseWithAValidId) {
  List l;
  PageResult r = l.add(page_of(
      "1,\"x\",null,[],true,{\"Id\":\"1\"},{\"Name\":\"no id\"},{\"Id\":\"abc\"},{\"Id\":\"\"},"
      "{\"Id\":12345},{\"Id\":true},{\"Id\":[\"2\"]},{\"Id\":\"0123456789abcdef0123456789ABCDEF\"}"));
  ASSERT_EQ(r.rc, LVRCH_OK) << r.msg;
  EXPECT_EQ(r.page_n, 8u);
  EXPECT_EQ(l.ids(), "1,12345,0123456789abcdef0123456789ABCDEF");
  expect_list_sound(l.it);
}

TEST(ItemsPage, EmptyItemsArrayGivesNoItems) {
  List l;
  PageResult r = l.add("{\"Items\":[],\"TotalRecordCount\":0}");
  ASSERT_EQ(r.rc, LVRCH_OK);
  EXPECT_EQ(r.page_n, 0u);
  EXPECT_EQ(r.total, 0);
  EXPECT_EQ(l.it.n, 0u);
  EXPECT_EQ(l.json(), "{\"items\":[]}");
}

TEST(ItemsPage, FirstOccurrenceOfAnIdWinsWithinAndAcrossPages) {
  List l;
  PageResult first = l.add(page_of(
      "{\"Id\":\"1\",\"Name\":\"first\"},{\"Id\":\"2\"},{\"Id\":1,\"Name\":\"second\"}"));
  ASSERT_EQ(first.rc, LVRCH_OK);
  EXPECT_EQ(first.page_n, 3u);
  PageResult second = l.add(page_of(
      "{\"Id\":\"2\",\"Name\":\"late\",\"IsFolder\":true},{\"Id\":\"3\"},{\"Id\":\"1\"}"));
  ASSERT_EQ(second.rc, LVRCH_OK);
  EXPECT_EQ(second.page_n, 3u);
  EXPECT_EQ(l.ids(), "1,2,3");
  EXPECT_STREQ(l.it.v[0].title, "first");
  EXPECT_EQ(l.it.v[1].title, nullptr);
  EXPECT_EQ(l.it.v[1].is_folder, 0);
  expect_list_sound(l.it);
}

// Ids are compared byte for byte: no numeric or case folding.
TEST(ItemsPage, IdsThatOnlyLookAlikeAreDistinct) {
  List l;
  ASSERT_EQ(l.add(page_of("{\"Id\":\"42\"},{\"Id\":\"042\"},{\"Id\":42},"
                          "{\"Id\":\"abcdefabcdefabcdefabcdefabcdefab\"},"
                          "{\"Id\":\"ABCDEFABCDEFABCDEFABCDEFABCDEFAB\"}"))
                .rc,
            LVRCH_OK);
  EXPECT_EQ(l.ids(),
            "42,042,abcdefabcdefabcdefabcdefabcdefab,ABCDEFABCDEFABCDEFABCDEFABCDEFAB");
  expect_list_sound(l.it);
}

TEST(ItemsPage, TotalRecordCountIsReadAsANumberOrMinusOne) {
  struct Case {
    const char *members;
    long long total;
  } cases[] = {
      {"", -1},
      {",\"TotalRecordCount\":42", 42},
      {",\"TotalRecordCount\":7.5", 7},
      {",\"TotalRecordCount\":\"42\"", -1},
      {",\"TotalRecordCount\":-3", -3},
      {",\"TotalRecordCount\":\"x\",\"TotalRecordCount\":5", -1},
      {",\"totalrecordcount\":5", -1},
  };
  for (const Case &c : cases) {
    List l;
    PageResult r = l.add(std::string("{\"Items\":[]") + c.members + "}");
    ASSERT_EQ(r.rc, LVRCH_OK) << c.members;
    EXPECT_EQ(r.total, c.total) << c.members;
  }
}

TEST(ItemsPage, RefusesAnswersThatAreNotAnObjectWithAnItemsArray) {
  const char *not_object = "/Items answered something that is not a JSON object";
  const char *no_items = "/Items answer has no Items array";
  struct Case {
    const char *body;
    const char *msg;
  } cases[] = {
      {"", not_object},
      {"not json", not_object},
      {"{\"Items\":[]", not_object},
      {"{\"Items\":[],}", not_object},
      {"[{\"Id\":\"1\"}]", not_object},
      {"null", not_object},
      {"{}", no_items},
      {"{\"items\":[]}", no_items},
      {"{\"Items\":{\"Id\":\"1\"}}", no_items},
      {"{\"Items\":null}", no_items},
      {"{\"Items\":5,\"Items\":[{\"Id\":\"1\"}]}", no_items},
  };
  for (const Case &c : cases) {
    List l;
    PageResult r = l.add(c.body);
    EXPECT_EQ(r.rc, LVRCH_E_PROTOCOL) << c.body;
    EXPECT_EQ(r.msg, c.msg) << c.body;
    EXPECT_EQ(r.page_n, 0u) << c.body;
    EXPECT_EQ(r.total, -1) << c.body;
    EXPECT_EQ(l.it.n, 0u) << c.body;
  }
  lvemby_items it = {};
  size_t page_n = 9;
  long long total = 9;
  char msg[128] = {0};
  EXPECT_EQ(lvemby_parse_items_page(nullptr, 0, &it, &page_n, &total, msg, sizeof msg),
            LVRCH_E_PROTOCOL);
  EXPECT_STREQ(msg, not_object);
  EXPECT_EQ(page_n, 0u);
  EXPECT_EQ(total, -1);
}

TEST(ItemsPage, AFailedPageKeepsTheItemsOfEarlierPages) {
  List l;
  ASSERT_EQ(l.add(numbered_page(1, 3)).rc, LVRCH_OK);
  EXPECT_EQ(l.add("{\"Items\":").rc, LVRCH_E_PROTOCOL);
  EXPECT_EQ(l.ids(), "1,2,3");
  ASSERT_EQ(l.add(numbered_page(3, 2)).rc, LVRCH_OK);
  EXPECT_EQ(l.ids(), "1,2,3,4");
}

TEST(ItemsList, FreeZeroesTheListForReuse) {
  List l;
  ASSERT_EQ(l.add(numbered_page(1, 100)).rc, LVRCH_OK);
  lvemby_items_free(&l.it);
  EXPECT_EQ(l.it.v, nullptr);
  EXPECT_EQ(l.it.h, nullptr);
  EXPECT_EQ(l.it.n, 0u);
  EXPECT_EQ(l.it.cap, 0u);
  EXPECT_EQ(l.it.hcap, 0u);
  EXPECT_EQ(lvemby_items_find(&l.it, "1"), -1);
  ASSERT_EQ(l.add(numbered_page(50, 2)).rc, LVRCH_OK);
  EXPECT_EQ(l.ids(), "50,51");
}

TEST(ItemsList, IdTableStaysHalfFullAndFindsEveryIdOfMixedShapes) {
  List l;
  lvemby_items zeroed = {};
  EXPECT_EQ(lvemby_items_find(&zeroed, "1"), -1);

  // Numeric, compact hexadecimal and GUID ids over several growths of both
  // arrays; the scrambled high part spreads them over the table.
  std::vector<std::string> ids;
  for (unsigned long long i = 0; i < 3000; i++) {
    unsigned long long mix = (i + 1) * 0x9E3779B97F4A7C15ULL;
    char id[40];
    if (i % 3 == 0)
      snprintf(id, sizeof id, "%llu", i);
    else if (i % 3 == 1)
      snprintf(id, sizeof id, "%016llx%016llX", mix, i);
    else
      snprintf(id, sizeof id, "%08llx-%04llx-%04llx-%04llx-%012llx", mix >> 32,
               (mix >> 16) & 0xFFFF, mix & 0xFFFF, i & 0xFFFF, i);
    ids.push_back(id);
  }
  for (size_t start = 0; start < ids.size(); start += 250) {
    std::string items;
    for (size_t i = start; i < start + 250; i++) items += (i > start ? "," : "") +
                                                          ("{\"Id\":\"" + ids[i] + "\"}");
    ASSERT_EQ(l.add(page_of(items)).rc, LVRCH_OK);
    ASSERT_LE(2 * l.it.n, l.it.hcap);
  }
  ASSERT_EQ(l.it.n, ids.size());
  expect_list_sound(l.it);
  for (size_t i = 0; i < ids.size(); i++) EXPECT_EQ(lvemby_items_find(&l.it, ids[i].c_str()), (long)i);
  for (const char *missing : {"3001", "1", "", "0123456789abcdef0123456789abcdef", "00"})
    EXPECT_EQ(lvemby_items_find(&l.it, missing), -1) << missing;
}

TEST(ItemsList, HoldsAtMostOneHundredThousandItems) {
  ASSERT_EQ(LVEMBY_MAX_ITEMS, 100000u);
  List l;
  for (size_t first = 1; first <= 99500; first += 500) {
    ASSERT_EQ(l.add(numbered_page(first, 500)).rc, LVRCH_OK);
    ASSERT_LE(2 * l.it.n, l.it.hcap);
  }
  ASSERT_EQ(l.it.n, 99500u);

  // Items 99501..100001: the first 500 fill the list, the 501st fails it.
  PageResult over = l.add(numbered_page(99501, 501));
  EXPECT_EQ(over.rc, LVRCH_E_PROTOCOL);
  EXPECT_EQ(over.msg, "folder has more than 100000 items");
  ASSERT_EQ(l.it.n, 100000u);
  EXPECT_STREQ(l.it.v[99999].id, "100000");
  EXPECT_EQ(lvemby_items_find(&l.it, "100001"), -1);
  expect_list_sound(l.it);

  // Repeats, bad ids and non-objects are still skipped quietly.
  PageResult repeat = l.add(page_of("{\"Id\":\"1\"},{\"Id\":100000},{\"Id\":\"abc\"},7"));
  EXPECT_EQ(repeat.rc, LVRCH_OK) << repeat.msg;
  EXPECT_EQ(repeat.page_n, 3u);

  PageResult one_more = l.add(page_of("{\"Id\":\"5\"},{\"Id\":\"123456\"}"));
  EXPECT_EQ(one_more.rc, LVRCH_E_PROTOCOL);
  EXPECT_EQ(one_more.msg, "folder has more than 100000 items");
  EXPECT_EQ(l.it.n, 100000u);
}

TEST(ItemsList, ExactlyOneHundredThousandItemsOnOnePageAreAccepted) {
  List l;
  PageResult r = l.add(numbered_page(1, 100000));
  ASSERT_EQ(r.rc, LVRCH_OK) << r.msg;
  EXPECT_EQ(r.page_n, 100000u);
  EXPECT_EQ(l.it.n, 100000u);
  EXPECT_EQ(lvemby_items_find(&l.it, "100000"), 99999);
  EXPECT_EQ(lvemby_items_find(&l.it, "100001"), -1);
}

}  // namespace
