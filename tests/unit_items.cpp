// Item records, the accumulated item list with its id table, and the
// item-list JSON written from it.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <yyjson.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "lvemby_internal.h"
#include "support.h"

namespace {

using support::item_json;
using support::json_string;

std::string show(const char *s) { return s ? std::string("\"") + s + "\"" : "null"; }

// The document that lvemby_items_finish makes of the list, taken from a copy
// so that the list itself can go on reading pages.
std::string finished(const lvemby_items &it) {
  lvemby_items copy = {};
  if (it.json.n) {
    EXPECT_EQ(lvemby_buf_add(&copy.json, it.json.p, it.json.n), 0);
  }
  lvemby_buf out = {};
  EXPECT_EQ(lvemby_items_finish(&copy, &out), 0);
  std::string s(out.p ? out.p : "");
  lvemby_buf_free(&out);
  lvemby_items_free(&copy);
  return s;
}

// One field of the item object `o`: a string's text, or the literal of
// anything else.
std::string field_of(yyjson_val *o, const char *key) {
  yyjson_val *v = yyjson_obj_get(o, key);
  if (yyjson_is_str(v)) return std::string(yyjson_get_str(v), yyjson_get_len(v));
  if (yyjson_is_bool(v)) return yyjson_get_bool(v) ? "true" : "false";
  if (yyjson_is_int(v)) return std::to_string(yyjson_get_sint(v));
  return yyjson_is_null(v) ? "null" : "?";
}

// The list's JSON parsed back; released at scope end.
struct ListDoc {
  yyjson_doc *doc = nullptr;
  std::vector<yyjson_val *> items;

  explicit ListDoc(const lvemby_items &it) : ListDoc(finished(it)) {}
  explicit ListDoc(const std::string &json) {
    doc = yyjson_read(json.data(), json.size(), 0);
    EXPECT_NE(doc, nullptr) << json;
    yyjson_val *arr = yyjson_obj_get(yyjson_doc_get_root(doc), "items");
    EXPECT_TRUE(yyjson_is_arr(arr));
    size_t i, max;
    yyjson_val *el;
    yyjson_arr_foreach(arr, i, max, el) items.push_back(el);
  }
  ~ListDoc() { yyjson_doc_free(doc); }
  ListDoc(const ListDoc &) = delete;
  ListDoc &operator=(const ListDoc &) = delete;

  size_t size() const { return items.size(); }
  yyjson_val *item(size_t i) const { return i < items.size() ? items[i] : nullptr; }
  // One field of item `i`: a string's text, or the literal of anything else.
  std::string field(size_t i, const char *key) const { return field_of(item(i), key); }
};

// The item object that a listing writes for one item answer `body` met on
// a page, or "" when the page holds no item.
std::string listed(const std::string &body) {
  const std::string head = "{\"items\":[", tail = "]}";
  lvemby_items it = {};
  size_t page_n;
  long long total;
  char msg[256] = {0};
  const std::string page = "{\"Items\":[" + body + "]}";
  std::string json;
  if (lvemby_parse_items_page(page.data(), page.size(), &it, &page_n, &total, msg, sizeof msg) ==
          LVRCH_OK &&
      it.n == 1)
    json = finished(it);
  lvemby_items_free(&it);
  if (json.size() < head.size() + tail.size()) return "";
  return json.substr(head.size(), json.size() - head.size() - tail.size());
}

// One item answer read with lvemby_parse_item, released at scope end; its
// item-list object is the one the listing writes for it.
struct Item {
  lvemby_item e{};
  int rc;
  char msg[256] = {0};
  std::string body;

  explicit Item(const std::string &answer) : body(answer) {
    rc = lvemby_parse_item(body.data(), body.size(), &e, msg, sizeof msg);
  }
  ~Item() { lvemby_item_free(&e); }
  Item(const Item &) = delete;
  Item &operator=(const Item &) = delete;

  std::string json() const { return listed(body); }
  // A field of the written object, as show() gives a text: quoted, or null.
  std::string shown(const char *key) const {
    std::string j = json();
    yyjson_doc *d = yyjson_read(j.data(), j.size(), 0);
    yyjson_val *v = yyjson_obj_get(yyjson_doc_get_root(d), key);
    std::string s =
        yyjson_is_str(v) ? show(yyjson_get_str(v)) : field_of(yyjson_doc_get_root(d), key);
    yyjson_doc_free(d);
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
    ListDoc d(it);
    std::string s;
    for (size_t i = 0; i < d.size(); i++) s += (i ? "," : "") + d.field(i, "id");
    return s;
  }
  std::string json() const { return finished(it); }
};

std::string page_of(const std::string &items) { return "{\"Items\":[" + items + "]}"; }

// `count` items with the numeric ids first, first+1, ...
std::string numbered_page(size_t first, size_t count) {
  std::string items;
  for (size_t i = 0; i < count; i++)
    items += (i ? ",{\"Id\":\"" : "{\"Id\":\"") + std::to_string(first + i) + "\"}";
  return page_of(items);
}

// A page of every id that the list holds adds nothing and writes nothing.
void expect_all_held(lvemby_items &it) {
  ListDoc d(it);
  std::string items;
  for (size_t i = 0; i < d.size(); i++)
    items += (i ? ",{\"Id\":\"" : "{\"Id\":\"") + d.field(i, "id") + "\"}";
  const std::string page = page_of(items), before = finished(it);
  const size_t n = it.n;
  size_t page_n;
  long long total;
  char msg[256] = {0};
  ASSERT_EQ(
      lvemby_parse_items_page(page.data(), page.size(), &it, &page_n, &total, msg, sizeof msg),
      LVRCH_OK)
      << msg;
  EXPECT_EQ(it.n, n);
  EXPECT_EQ(finished(it), before);
}

// The list's structural rules: one written item per held id, valid unique
// ids, each entered in the table exactly once where its text lies in the
// JSON ("path") and found there again (a page of them all adds nothing),
// the table a power of two and never more than half full.
void expect_list_sound(lvemby_items &it) {
  ListDoc d(it);
  ASSERT_EQ(d.size(), it.n);
  if (it.n == 0) return;
  ASSERT_NE(it.hcap, 0u);
  EXPECT_EQ(it.hcap & (it.hcap - 1), 0u) << "hcap " << it.hcap;
  EXPECT_LE(2 * it.n, it.hcap) << "n " << it.n << " hcap " << it.hcap;
  std::map<std::string, int> entered;
  for (size_t s = 0; s < it.hcap; s++) {
    uint64_t where = it.h[s].where;
    if (!where) continue;
    ASSERT_LT(where >> 6, it.json.n);
    std::string id(it.json.p + (where >> 6), where & 63);
    ASSERT_EQ(it.json.p[(where >> 6) - 1], '"') << id;
    entered[id]++;
  }
  ASSERT_EQ(entered.size(), it.n);
  for (size_t i = 0; i < it.n; i++) {
    std::string id = d.field(i, "id");
    ASSERT_EQ(d.field(i, "path"), id);
    ASSERT_EQ(entered[id], 1) << "item " << i << " " << id;
    ASSERT_TRUE(lvemby_id_ok(id.c_str())) << id;
  }
  expect_all_held(it);
}

// The film's answer and item, byte for byte: the one place where the
// writer's exact form is spelled out (every other test builds items with
// support::item_json, and the film with support::film_answer and film_item,
// which the first test pins to these).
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
  EXPECT_EQ(support::film_answer("45"), kFilmAnswer);
  EXPECT_EQ(support::film_item("45"), kFilmJson);
}

TEST(ItemJson, FolderIsADirWithoutSizeAndAbsentFieldsAreNull) {
  Item folder("{\"Id\":\"7\",\"Name\":\"Films\",\"IsFolder\":true,\"Size\":100}");
  ASSERT_EQ(folder.rc, LVRCH_OK) << folder.msg;
  EXPECT_EQ(folder.json(), item_json({{"name", json_string("Films")},
                                      {"path", json_string("7")},
                                      {"folder", "true"},
                                      {"kind", json_string("dir")},
                                      {"size", "-1"},
                                      {"id", json_string("7")},
                                      {"title", json_string("Films")}}));
}

TEST(ItemJson, ListsAreWrappedAndSeparatedInFirstSeenOrder) {
  List empty;
  EXPECT_EQ(empty.json(), "{\"items\":[]}");

  List two;
  ASSERT_EQ(two.add(page_of(kFilmAnswer + std::string(",{\"Id\":\"9\"}"))).rc, LVRCH_OK);
  EXPECT_EQ(two.json(), "{\"items\":[" + support::film_item("45") + "," +
                            item_json({{"name", json_string("9")},
                                       {"path", json_string("9")},
                                       {"id", json_string("9")}}) +
                            "]}");
}

TEST(ItemJson, TextsAreEscapedAsJsonStrings) {
  Item e("{\"Id\":\"1\",\"Name\":\"say \\\"hi\\\"\\\\\\n\",\"Type\":\"a\\u0001b\"}");
  ASSERT_EQ(e.rc, LVRCH_OK) << e.msg;
  std::string j = e.json();
  EXPECT_NE(j.find("\"title\":\"say \\\"hi\\\"\\\\\\n\""), std::string::npos) << j;
  EXPECT_NE(j.find("\"name\":\"say \\\"hi\\\"\\\\_\""), std::string::npos) << j;
  EXPECT_NE(j.find("\"type\":\"a\\u0001b\""), std::string::npos) << j;
}

// The writer writes ids as they stand: an id that would need an escape is
// never an Emby item id, so no item carries one into the list.
TEST(ItemJson, IdsOutsideTheIdShapeNeverReachTheList) {
  for (const char *id : {"a\\\"b", "1\\\\2", "12\\n", "\\u00011"}) {
    const std::string body = std::string("{\"Id\":\"") + id + "\",\"Name\":\"n\"}";
    EXPECT_EQ(listed(body), "") << body;
    EXPECT_EQ(Item(body).rc, LVRCH_E_PROTOCOL) << body;
  }
}

// A short valid UTF-8 text that holds byte `c`, or "" for the bytes that
// strict UTF-8 never holds (0, 0xC0, 0xC1, 0xF5 and above).
std::string text_holding(int c) {
  std::string b(1, (char)c);
  if (c < 0x80) return c ? b : "";
  if (c < 0xC0) return "\xC2" + b;
  if (c < 0xC2) return "";
  if (c < 0xE0) return b + "\x80";
  if (c == 0xE0) return b + "\xA0\x80";
  if (c < 0xF0) return b + "\x80\x80";
  if (c == 0xF0) return b + "\x90\x80\x80";
  if (c < 0xF5) return b + "\x80\x80\x80";
  return "";
}

// The item writer escapes every byte that a text can hold as
// lvemby_buf_json_str does, alone and inside runs long enough for the
// word-at-a-time scan.
TEST(ItemJson, TextsAreEscapedByteForByteAsTheBufferEncoderDoes) {
  for (int c = 1; c < 256; c++) {
    const std::string one = text_holding(c);
    if (one.empty()) continue;
    std::string nine;
    for (int i = 0; i < 9; i++) nine += one;
    for (const std::string &title : {one, "abcdefgh" + one + "ijklmnopq", nine}) {
      lvemby_buf answer = {}, want = {};
      ASSERT_EQ(lvemby_buf_lit(&answer, "{\"Id\":\"1\",\"Name\":"), 0);
      ASSERT_EQ(lvemby_buf_json_str(&answer, title.c_str()), 0);
      ASSERT_EQ(lvemby_buf_lit(&answer, "}"), 0);
      ASSERT_EQ(lvemby_buf_lit(&want, ",\"title\":"), 0);
      ASSERT_EQ(lvemby_buf_json_str(&want, title.c_str()), 0);
      ASSERT_EQ(lvemby_buf_lit(&want, ",\"year\""), 0);
      const std::string got = listed(answer.p);
      EXPECT_NE(got.find(want.p), std::string::npos) << "byte " << c << ": " << got;
      lvemby_buf_free(&answer);
      lvemby_buf_free(&want);
    }
  }
}

// yyjson marks a string read without an escape, and the writer then tests
// it for DEL alone: every text written raw in the answer (where JSON lets it
// stand raw) gives the item it gives when every byte below 0x80 is written
// as a \u escape, in every text field and in the display name.
TEST(ItemJson, TextsReadRawOrEscapedAreWrittenAlike) {
  const char *const keys[] = {"Name", "Type", "MediaType", "Container", "ParentId"};
  auto escaped = [](const std::string &t) {
    std::string e;
    for (unsigned char c : t) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\u%04x", c);
      e += c < 0x80 ? std::string(hex) : std::string(1, (char)c);
    }
    return e;
  };
  for (int c = 0x20; c < 256; c++) {
    const std::string one = text_holding(c);
    if (one.empty() || c == '"' || c == '\\') continue;
    std::string nine;
    for (int i = 0; i < 9; i++) nine += one;
    for (const std::string &text : {one, "abc" + one, "abcdefgh" + one + "ijklmnopq", nine}) {
      for (const char *key : keys) {
        const std::string head = std::string("{\"Id\":\"1\",\"") + key + "\":\"";
        const std::string tail = "\",\"ProviderIds\":{\"Imdb\":\"";
        const std::string raw = head + text + tail + text + "\"}}";
        const std::string esc = head + escaped(text) + tail + escaped(text) + "\"}}";
        const std::string want = listed(esc);
        ASSERT_NE(want, "") << esc;
        EXPECT_EQ(listed(raw), want) << "byte " << c << " in " << key;
      }
    }
  }
}

// Sizes of every digit count, at both ends of it, are written as "%lld"
// writes them.
TEST(ItemJson, SizesOfEveryLengthAreWrittenAsPrintfWritesThem) {
  std::vector<long long> sizes = {0, 9223372036854775807LL};
  for (long long p = 10; p <= 1000000000000000000LL; p *= 10) {
    sizes.push_back(p - 1);
    sizes.push_back(p);
    if (p == 1000000000000000000LL) break;
  }
  for (long long size : sizes) {
    char want[64];
    snprintf(want, sizeof want, "\"size\":%lld,", size);
    const std::string j = Item("{\"Id\":\"1\",\"Size\":" + std::to_string(size) + "}").json();
    EXPECT_NE(j.find(want), std::string::npos) << want << " in " << j;
  }
}

// Texts made only of bytes with the longest escape ("\u0001", 6 bytes for
// one) fill the room the writer reserves for an item exactly; a smaller
// reserve writes past the list's block (which AddressSanitizer reports).
TEST(ItemJson, TextsOfNothingButEscapesFitTheirItem) {
  std::string raw;  // read from the answer as it is written out
  for (int i = 0; i < 20000; i++) raw += "\\u0001";
  const std::string page = page_of("{\"Id\":\"1\",\"Name\":\"" + raw + "\",\"Type\":\"" + raw +
                                   "\",\"Container\":\"" + raw + "\"}");
  List l;
  ASSERT_EQ(l.add(page).rc, LVRCH_OK);
  const std::string j = l.json();
  EXPECT_LE(l.it.json.n, l.it.json.cap);
  for (const char *key : {"title", "type", "container"})
    EXPECT_NE(j.find(std::string("\"") + key + "\":\"" + raw + "\""), std::string::npos) << key;
}

/* ----- single item fields -------------------------------------------------- */

TEST(ItemFields, IsFolderIsTrueOrAnyCaseOfTheStringTrue) {
  struct Case {
    const char *value;
    int folder;
  } cases[] = {
      {"true", 1},  {"\"TRUE\"", 1}, {"\"true\"", 1}, {"\"tRuE\"", 1},
      {"false", 0}, {"1", 0},        {"\"yes\"", 0},  {"\"true \"", 0},
      {"\"\"", 0},  {"null", 0},     {"[true]", 0},   {"\"false\"", 0},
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
      {"\"Size\":18446744073709551615", -1},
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
      {"1799", 0},     {"1800", 1800}, {"9999", 9999}, {"10000", 0},      {"2001.9", 2001},
      {"\"2001\"", 0}, {"-2001", 0},   {"0", 0},       {"4294969297", 0},
  };
  for (const Case &c : cases) {
    Item e(std::string("{\"Id\":\"1\",\"Name\":\"T\",\"ProductionYear\":") + c.value + "}");
    ASSERT_EQ(e.rc, LVRCH_OK) << c.value;
    EXPECT_EQ(e.shown("year"), c.year ? std::to_string(c.year) : "null") << c.value;
    std::string j = e.json();
    std::string tail = c.year ? ",\"year\":" + std::to_string(c.year) : ",\"year\":null";
    EXPECT_NE(j.find(tail), std::string::npos) << c.value << " " << j;
    EXPECT_EQ(e.shown("available"), c.year ? "true" : "false") << c.value << " " << j;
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
      {"{\"Imdb\\u0000x\":\"tt5\",\"tmdb\\u0000\":\"6\"}", nullptr, nullptr},
      {"{\"imdb\":{\"v\":\"tt8\"},\"tmdb\":[\"9\"]}", nullptr, nullptr},
      {"{}", nullptr, nullptr},
      {"[\"tt9\"]", nullptr, nullptr},
      {"\"tt9\"", nullptr, nullptr},
  };
  for (const Case &c : cases) {
    Item e(std::string("{\"Id\":\"1\",\"ProviderIds\":") + c.ids + "}");
    ASSERT_EQ(e.rc, LVRCH_OK) << c.ids;
    EXPECT_EQ(e.shown("imdb"), show(c.imdb)) << c.ids;
    EXPECT_EQ(e.shown("tmdb"), show(c.tmdb)) << c.ids;
  }
}

TEST(ItemFields, DisplayNameIsCleanedWhileTitleKeepsTheRawName) {
  std::string long_name(1025, 'x');
  struct Case {
    std::string name_json;  // the value of "Name", or "" for no "Name"
    std::string name;
    const char *title;
  } cases[] = {
      {"\"AC/DC\"",
       "AC\xE2\x88\x95"
       "DC",
       "AC/DC"},
      {"\"a\\tb\"", "a_b", "a\tb"},
      {"\"unit\\u001fsep\"", "unit_sep", "unit\x1fsep"},  // the last control byte
      {"\"\\u001f\"", "_", "\x1f"},
      {"\"del\\u007f\"", "del_", "del\x7f"},
      {"\"..\"", "77", ".."},
      {"\"...\"", "...", "..."},
      {"\"" + long_name + "\"", "77", long_name.c_str()},
      {"\"\"", "77", nullptr},
      {"42", "77", nullptr},
      {"", "77", nullptr},
  };
  for (const Case &c : cases) {
    std::string body =
        c.name_json.empty() ? "{\"Id\":77}" : "{\"Id\":77,\"Name\":" + c.name_json + "}";
    Item e(body);
    ASSERT_EQ(e.rc, LVRCH_OK) << body;
    EXPECT_STREQ(e.e.name, c.name.c_str()) << body;
    EXPECT_EQ(e.shown("title"), show(c.title)) << body;
  }
}

// The name rule takes its UTF-8 test from the JSON reader: a name that
// strict UTF-8 refuses, raw or as escapes, makes the whole answer unreadable,
// on a page and alone, and a name that it accepts is shown as it is.
TEST(ItemFields, NamesOutsideStrictUtf8NeverReachTheNameRule) {
  const char *const refused[] = {
      "\xC0\x80",          // overlong NUL
      "\xE0\x9F\xBF",      // overlong U+07FF
      "\xED\xA0\x80",      // a surrogate, raw
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "ab\xC3",            // a cut sequence
      "\x80",              // a lone continuation byte
      "\\ud800",           // a lone high surrogate, escaped
      "\\udc00x",          // a lone low surrogate, escaped
  };
  for (const char *name : refused) {
    const std::string body = std::string("{\"Id\":\"1\",\"Name\":\"") + name + "\"}";
    EXPECT_EQ(listed(body), "") << body;
    EXPECT_EQ(Item(body).rc, LVRCH_E_PROTOCOL) << body;
  }
  const char *const shown[] = {"\xF4\x8F\xBF\xBF", "\xEF\xBF\xBF", "\\udbff\\udfff"};
  const char *const raw[] = {"\xF4\x8F\xBF\xBF", "\xEF\xBF\xBF", "\xF4\x8F\xBF\xBF"};
  for (size_t i = 0; i < sizeof shown / sizeof shown[0]; i++) {
    Item e(std::string("{\"Id\":\"1\",\"Name\":\"") + shown[i] + "\"}");
    ASSERT_EQ(e.rc, LVRCH_OK) << shown[i];
    EXPECT_STREQ(e.e.name, raw[i]) << shown[i];
  }
}

// A key is a field's only when every byte matches: keys that differ from
// one only in their last byte, or only in their first, name nothing.
TEST(ItemFields, KeysThatDifferInOneByteAreNotTheField) {
  const std::string plain = Item("{\"Id\":\"1\"}").json();
  const char *const members[] = {
      "\"NamX\":\"Film\"",       "\"IsFoldeX\":true",       "\"ParentIX\":\"9\"",
      "\"TypX\":\"Movie\"",      "\"MediaTypX\":\"Video\"", "\"ContaineX\":\"mkv\"",
      "\"SizX\":1024",           "\"ProductionYeaX\":2001", "\"ProviderIdX\":{\"Imdb\":\"tt1\"}",
      "\"XediaType\":\"Video\"", "\"XroductionYear\":2001", "\"Xd\":\"2\"",
      "\"\":\"Film\"",           "\"N\":\"Film\"",          "\"I\":\"2\"",
  };
  for (const char *m : members) {
    const std::string body = std::string("{\"Id\":\"1\",") + m + "}";
    Item e(body);
    ASSERT_EQ(e.rc, LVRCH_OK) << body;
    EXPECT_EQ(e.json(), plain) << body;
  }
}

TEST(ItemFields, ItemWithoutNameIsNamedByItsIdAndUnavailable) {
  Item e("{\"Id\":\"5\",\"ProductionYear\":2001}");
  ASSERT_EQ(e.rc, LVRCH_OK);
  EXPECT_STREQ(e.e.name, "5");
  EXPECT_EQ(e.shown("title"), "null");
  std::string j = e.json();
  EXPECT_EQ(e.shown("year"), "2001") << j;
  EXPECT_EQ(e.shown("available"), "false") << j;
}

TEST(ItemFields, ParentIdIsAnIntegerOrStringTakenAsIs) {
  Item number("{\"Id\":\"1\",\"ParentId\":45}");
  EXPECT_EQ(number.shown("parent_id"), "\"45\"");
  Item word("{\"Id\":\"1\",\"ParentId\":\"not-an-id\"}");
  EXPECT_EQ(word.shown("parent_id"), "\"not-an-id\"");
  Item real("{\"Id\":\"1\",\"ParentId\":4.5}");
  EXPECT_EQ(real.shown("parent_id"), "null");
}

// The first member of a repeated key is the one read, whatever its type.
TEST(ItemFields, FirstOfRepeatedKeysCountsEvenWithTheWrongType) {
  Item e(
      "{\"Id\":\"1\",\"Name\":5,\"Name\":\"late\",\"Size\":\"x\",\"Size\":9,"
      "\"IsFolder\":false,\"IsFolder\":true}");
  ASSERT_EQ(e.rc, LVRCH_OK);
  EXPECT_EQ(e.shown("title"), "null");
  EXPECT_STREQ(e.e.name, "1");
  EXPECT_EQ(e.e.size, -1);
  EXPECT_EQ(e.e.is_folder, 0);

  Item bad_first_id("{\"Id\":\"abc\",\"Id\":\"1\"}");
  EXPECT_EQ(bad_first_id.rc, LVRCH_E_PROTOCOL);
}

// A text is never cut at an embedded NUL: an id holding one is refused (in
// an answer and on a page), a name holding one gives the id as the display
// name, and any other text holding one counts as absent.
TEST(ItemFields, TextsHoldingANulAreRefusedOrAbsentNeverCut) {
  Item bad_id("{\"Id\":\"12\\u0000ab\",\"Name\":\"x\"}");
  EXPECT_EQ(bad_id.rc, LVRCH_E_PROTOCOL);
  EXPECT_STREQ(bad_id.msg, "item answer has no valid Id");
  Item empty_id("{\"Id\":\"\\u00001\"}");
  EXPECT_EQ(empty_id.rc, LVRCH_E_PROTOCOL);

  Item e(
      "{\"Id\":\"12\",\"Name\":\"ab\\u0000cd\",\"Container\":\"mkv\\u0000\","
      "\"ParentId\":\"7\\u0000x\",\"Type\":\"\\u0000Movie\",\"MediaType\":\"Vi\\u0000deo\","
      "\"IsFolder\":\"true\\u0000\",\"ProductionYear\":2001,"
      "\"ProviderIds\":{\"imdb\":\"\\u0000tt1\",\"Imdb\":\"tt2\\u0000x\",\"IMDB\":\"tt3\","
      "\"tmdb\":\"4\\u0000\"}}");
  ASSERT_EQ(e.rc, LVRCH_OK) << e.msg;
  EXPECT_STREQ(e.e.id, "12");
  EXPECT_STREQ(e.e.name, "12");
  EXPECT_EQ(e.e.container, nullptr);
  EXPECT_EQ(e.e.is_folder, 0);
  for (const char *key : {"title", "container", "parent_id", "type", "media_type", "tmdb"})
    EXPECT_EQ(e.shown(key), "null") << key;
  EXPECT_EQ(e.shown("imdb"), "\"tt3\"");
  EXPECT_EQ(e.shown("available"), "false") << e.json();

  List l;
  PageResult r = l.add(page_of("{\"Id\":\"12\\u0000ab\"},{\"Id\":\"12\"},{\"Id\":\"5\\u0000\"}"));
  ASSERT_EQ(r.rc, LVRCH_OK) << r.msg;
  EXPECT_EQ(r.page_n, 3u);
  EXPECT_EQ(l.ids(), "12");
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
    e.size = 5;
    char msg[256] = {0};
    EXPECT_EQ(lvemby_parse_item(c.body, strlen(c.body), &e, msg, sizeof msg), LVRCH_E_PROTOCOL)
        << c.body;
    EXPECT_STREQ(msg, c.msg) << c.body;
    EXPECT_EQ(e.id, nullptr);
    EXPECT_EQ(e.name, nullptr);
    EXPECT_EQ(e.is_folder, 0);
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
      "{\"Id\":12345},{\"Id\":true},{\"Id\":[\"2\"]},{\"Id\":\"0123456789abcdef0123456789ABCDEF\"},"
      "{\"Id\":9223372036854775807},{\"Id\":18446744073709551615},{\"Id\":-7}"));
  ASSERT_EQ(r.rc, LVRCH_OK) << r.msg;
  EXPECT_EQ(r.page_n, 11u);
  EXPECT_EQ(l.ids(), "1,12345,0123456789abcdef0123456789ABCDEF,9223372036854775807");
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
  PageResult first = l.add(
      page_of("{\"Id\":\"1\",\"Name\":\"first\"},{\"Id\":\"2\"},{\"Id\":1,\"Name\":\"second\"}"));
  ASSERT_EQ(first.rc, LVRCH_OK);
  EXPECT_EQ(first.page_n, 3u);
  PageResult second = l.add(
      page_of("{\"Id\":\"2\",\"Name\":\"late\",\"IsFolder\":true},{\"Id\":\"3\"},{\"Id\":\"1\"}"));
  ASSERT_EQ(second.rc, LVRCH_OK);
  EXPECT_EQ(second.page_n, 3u);
  EXPECT_EQ(l.ids(), "1,2,3");
  ListDoc d(l.it);
  EXPECT_EQ(d.field(0, "title"), "first");
  EXPECT_EQ(d.field(1, "title"), "null");
  EXPECT_EQ(d.field(1, "folder"), "false");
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
  EXPECT_EQ(l.ids(), "42,042,abcdefabcdefabcdefabcdefabcdefab,ABCDEFABCDEFABCDEFABCDEFABCDEFAB");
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
  EXPECT_EQ(l.it.json.p, nullptr);
  EXPECT_EQ(l.it.json.n, 0u);
  EXPECT_EQ(l.it.h, nullptr);
  EXPECT_EQ(l.it.n, 0u);
  EXPECT_EQ(l.it.hcap, 0u);
  // The ids read before are forgotten: "1" is new again.
  ASSERT_EQ(l.add(page_of("{\"Id\":\"1\"},{\"Id\":\"50\"},{\"Id\":\"51\"}")).rc, LVRCH_OK);
  EXPECT_EQ(l.ids(), "1,50,51");
}

TEST(ItemsList, IdTableStaysHalfFullAndFindsEveryIdOfMixedShapes) {
  List l;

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
  // One item per page at first, so that every growth of the table is seen
  // at its fullest, then larger pages.
  for (size_t start = 0, step; start < ids.size(); start += step) {
    step = start < 600 ? 1 : 300;
    std::string items;
    for (size_t i = start; i < start + step; i++)
      items += (i > start ? "," : "") + ("{\"Id\":\"" + ids[i] + "\"}");
    ASSERT_EQ(l.add(page_of(items)).rc, LVRCH_OK);
    ASSERT_LE(2 * l.it.n, l.it.hcap) << "n " << l.it.n;
  }
  ASSERT_EQ(l.it.n, ids.size());
  expect_list_sound(l.it);
  {
    ListDoc d(l.it);
    for (size_t i = 0; i < ids.size(); i++) EXPECT_EQ(d.field(i, "id"), ids[i]);
  }
  // Ids close to held ones are not found among them: each is new.
  const char *const missing[] = {"3001", "1", "", "0123456789abcdef0123456789abcdef", "00"};
  std::string items;
  for (const char *id : missing)
    items += (items.empty() ? "" : ",") + ("{\"Id\":\"" + std::string(id) + "\"}");
  ASSERT_EQ(l.add(page_of(items)).rc, LVRCH_OK);
  ASSERT_EQ(l.it.n, ids.size() + 4);  // "" is no id
  ListDoc d(l.it);
  EXPECT_EQ(d.field(ids.size(), "id"), "3001");
  EXPECT_EQ(d.field(ids.size() + 1, "id"), "1");
  EXPECT_EQ(d.field(ids.size() + 2, "id"), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(d.field(ids.size() + 3, "id"), "00");
}

// Numeric ids whose FNV-1a hashes (published offset basis) share their low
// `bits` bits: a table placed by that hash would pile them into one run.
// The low bits of FNV-1a depend only on the low bits of its state and each
// step is a bijection of them, so every 4-digit suffix has exactly one state
// leading to the target; prefixes are hashed forwards to meet those states.
std::vector<std::string> fnv_colliding_ids(size_t n, int bits) {
  const uint64_t prime = 1099511628211ULL, mask = (1ULL << bits) - 1;
  uint64_t inv = prime;
  for (int i = 0; i < 6; i++) inv *= 2 - prime * inv;
  std::map<uint64_t, std::vector<std::string>> by_state;
  for (int s = 0; s < 10000; s++) {
    char t[8];
    snprintf(t, sizeof t, "%04d", s);
    uint64_t h = 0x155 & mask;
    for (int i = 3; i >= 0; i--) h = ((h * inv) & mask) ^ (unsigned char)t[i];
    by_state[h].push_back(t);
  }
  std::vector<std::string> ids;
  for (unsigned long prefix = 100000; ids.size() < n; prefix++) {
    std::string p = std::to_string(prefix);
    uint64_t h = 14695981039346656037ULL;
    for (unsigned char c : p) h = (h ^ c) * prime;
    auto match = by_state.find(h & mask);
    if (match == by_state.end()) continue;
    for (const std::string &suffix : match->second)
      if (ids.size() < n) ids.push_back(p + suffix);
  }
  return ids;
}

// A server cannot choose where ids land: ids that all collide under the
// unkeyed hash still spread over the table, every one close to its slot.
TEST(ItemsList, IdsCollidingUnderAnUnkeyedHashStillSpread) {
  const std::vector<std::string> ids = fnv_colliding_ids(6000, 14);
  List l;
  for (size_t first = 0; first < ids.size(); first += 500) {
    std::string items;
    for (size_t i = first; i < first + 500; i++)
      items += (i > first ? "," : "") + ("{\"Id\":\"" + ids[i] + "\"}");
    ASSERT_EQ(l.add(page_of(items)).rc, LVRCH_OK);
  }
  ASSERT_EQ(l.it.n, ids.size());
  ASSERT_EQ(l.it.hcap, 16384u);
  size_t longest = 0;
  for (size_t s = 0; s < l.it.hcap; s++) {
    if (!l.it.h[s].where) continue;
    size_t home = (size_t)l.it.h[s].hash & (l.it.hcap - 1);
    longest = std::max(longest, (s - home) & (l.it.hcap - 1));
  }
  EXPECT_LT(longest, 100u);
  expect_list_sound(l.it);
}

// The hash under which the id table placed the one id "123".
std::string table_hash_of_one_id() {
  List l;
  EXPECT_EQ(l.add(page_of("{\"Id\":\"123\"}")).rc, LVRCH_OK);
  for (size_t s = 0; s < l.it.hcap; s++)
    if (l.it.h[s].where) return std::to_string(l.it.h[s].hash);
  return "none";
}

// Started with LVEMBY_ID_HASH_PROBE set, this program prints that hash and
// ends before any test runs: a fresh process, which draws a key of its own.
const bool g_hash_probe = [] {
  if (!getenv("LVEMBY_ID_HASH_PROBE")) return false;
  printf("%s\n", table_hash_of_one_id().c_str());
  fflush(stdout);
  _exit(0);
}();

// The hash of "123" as a fresh run of this program places it.
std::string hash_in_another_process() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "no program";
  self[n] = '\0';
  // A cross-built program runs under the emulator that CTest names.
  const char *emulator = getenv("LVEMBY_TEST_EMULATOR");
  std::string cmd =
      std::string("LVEMBY_ID_HASH_PROBE=1 ") + (emulator ? emulator : "") + " '" + self + "'";
  FILE *f = popen(cmd.c_str(), "r");
  if (!f) return "no process";
  char line[64] = {0};
  std::string got = fgets(line, sizeof line, f) ? line : "";
  pclose(f);
  if (!got.empty() && got.back() == '\n') got.pop_back();
  return got;
}

// The key of the id table is drawn by each process: ids chosen to collide
// under any fixed key (zero, or one read from this library's code) collide
// in no other run, so the same id lands elsewhere in each.
TEST(ItemsList, TheIdTableKeyDiffersFromProcessToProcess) {
  ASSERT_FALSE(g_hash_probe);
  const std::string here = table_hash_of_one_id();
  const std::string first = hash_in_another_process(), second = hash_in_another_process();
  for (const std::string &h : {first, second})
    ASSERT_TRUE(!h.empty() && h.find_first_not_of("0123456789") == std::string::npos) << h;
  EXPECT_EQ(here, table_hash_of_one_id());  // one key for the whole process
  EXPECT_NE(here, first);
  EXPECT_NE(here, second);
  EXPECT_NE(first, second);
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
  EXPECT_EQ(ListDoc(l.it).field(99999, "id"), "100000");
  expect_list_sound(l.it);

  // Repeats, bad ids and non-objects are still skipped quietly.
  PageResult repeat = l.add(page_of("{\"Id\":\"1\"},{\"Id\":100000},{\"Id\":\"abc\"},7"));
  EXPECT_EQ(repeat.rc, LVRCH_OK) << repeat.msg;
  EXPECT_EQ(repeat.page_n, 3u);

  PageResult one_more = l.add(page_of("{\"Id\":\"5\"},{\"Id\":\"100001\"}"));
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
  EXPECT_EQ(ListDoc(l.it).field(99999, "id"), "100000");
  // A full list still skips the ids it holds; "100001" is not one of them.
  PageResult again = l.add(page_of("{\"Id\":\"100000\"},{\"Id\":\"1\"}"));
  EXPECT_EQ(again.rc, LVRCH_OK) << again.msg;
  PageResult more = l.add(page_of("{\"Id\":\"100001\"}"));
  EXPECT_EQ(more.rc, LVRCH_E_PROTOCOL);
  EXPECT_EQ(more.msg, "folder has more than 100000 items");
}

/* ----- hostile input -------------------------------------------------------- */

namespace hostile {

// Stands in for a stale pointer that a reader must overwrite; never freed.
char g_stale[] = "stale";

// A deterministic source of Emby-like documents with odd types in every
// field, random nesting and byte-level damage.
class Gen {
 public:
  explicit Gen(uint64_t seed) : state_(seed) {}

  size_t below(size_t n) { return (size_t)(next() % n); }
  bool one_in(size_t n) { return below(n) == 0; }

  std::string scalar() {
    static const char *const pool[] = {"null",
                                       "true",
                                       "false",
                                       "0",
                                       "1",
                                       "-1",
                                       "42",
                                       "1799",
                                       "2001.9",
                                       "1e300",
                                       "-1e300",
                                       "-0.0",
                                       "1.5e9",
                                       "9.3e18",
                                       "9223372036854775807",
                                       "-9223372036854775808",
                                       "18446744073709551615",
                                       "123456789012345678901234567890",
                                       "\"\"",
                                       "\"true\"",
                                       "\"TRUE\"",
                                       "\"yes\"",
                                       "\"abc\"",
                                       "\"0123456789abcdef0123456789abcdef\"",
                                       "\"0123abcd-4567-89ab-CDEF-0123456789ab\"",
                                       "\"AC/DC\"",
                                       "\"..\"",
                                       "\"\\u0000\"",
                                       "\"7\\u0000x\"",
                                       "\"\\ud83d\\ude00\"",
                                       "\"caf\xC3\xA9\"",
                                       "\"a\\tb\\u007f\"",
                                       "\"a+b/c=\"",
                                       "\"tok-en_1.2\""};
    const size_t n = sizeof pool / sizeof pool[0];
    size_t k = below(n + 3);
    if (k < n) return pool[k];
    if (k == n) return std::to_string((long long)next());
    if (k == n + 1) return long_string();
    return "\"" + std::to_string(below(60)) + "\"";  // few distinct ids: repeats
  }

  std::string value(int depth) {
    if (depth <= 0 || below(3)) return scalar();
    std::string s;
    size_t count = below(5);
    if (one_in(2)) {
      s = "[";
      for (size_t i = 0; i < count; i++) s += (i ? "," : "") + value(depth - 1);
      return s + "]";
    }
    s = "{";
    for (size_t i = 0; i < count; i++) s += (i ? "," : "") + member(depth - 1);
    return s + "}";
  }

  // An object of the named members, each usually there with its plausible
  // value, sometimes with any value, sometimes repeated or missing.
  std::string shaped(std::initializer_list<std::pair<const char *, std::string>> members) {
    std::string s = "{";
    for (const auto &m : members) {
      if (one_in(5)) continue;
      std::string v = below(3) ? m.second : value(2);
      s += (s.size() > 1 ? ",\"" : "\"") + std::string(m.first) + "\":" + v;
      if (one_in(12)) s += ",\"" + std::string(m.first) + "\":" + value(2);
    }
    if (one_in(6)) s += (s.size() > 1 ? "," : "") + member(2);
    return s + "}";
  }

  std::string item() {
    static const char *const folder[] = {"true", "false", "\"TRUE\"", "\"yes\"", "1"};
    return shaped(
        {{"Id", id()},
         {"Name", scalar()},
         {"IsFolder", folder[below(5)]},
         {"ParentId", id()},
         {"Type", "\"Movie\""},
         {"MediaType", "\"Video\""},
         {"Container", "\"mkv\""},
         {"Size", number()},
         {"ProductionYear", number()},
         {"ProviderIds", shaped({{"Imdb", scalar()}, {"TMDB", scalar()}, {"tmdb", number()}})}});
  }

  std::string page() {
    std::string items;
    size_t count = one_in(20) ? below(400) : below(30);
    for (size_t i = 0; i < count; i++) items += (i ? "," : "") + (below(5) ? item() : value(2));
    return shaped({{"Items", "[" + items + "]"}, {"TotalRecordCount", number()}});
  }

  std::string auth() {
    return shaped({{"AccessToken", token()}, {"User", shaped({{"Name", scalar()}, {"Id", id()}})}});
  }

  std::string info() {
    return shaped({{"Id", "\"f00d\""},
                   {"ServerName", scalar()},
                   {"Version", "\"4.8.0\""},
                   {"ProductName", scalar()}});
  }

  std::string playback() {
    std::string sources;
    for (size_t i = below(4); i > 0; i--)
      sources += (sources.empty() ? "" : ",") +
                 (below(4) ? shaped({{"Size", number()}, {"Container", scalar()}, {"Id", scalar()}})
                           : value(2));
    return shaped({{"MediaSources", "[" + sources + "]"}});
  }

  std::string entry() {
    if (one_in(5)) return id();
    return shaped(
        {{"id", id()}, {"path", id()}, {"Key", id()}, {"key", id()}, {"backend_id", id()}});
  }

  // Damages a text in a few random places.
  void damage(std::string &s) {
    static const char alphabet[] = "{}[],:\"\\u0 9eE-.\x80\xFF";
    for (size_t k = 1 + below(3); k > 0; k--) {
      size_t at = s.empty() ? 0 : below(s.size() + 1);
      switch (below(5)) {
        case 0:
          if (at < s.size()) s[at] = (char)next();
          break;
        case 1:
          s.insert(at, 1, alphabet[below(sizeof alphabet - 1)]);
          break;
        case 2:
          s.erase(at, below(8));
          break;
        case 3:
          if (at < s.size()) s.insert(at, s.substr(at, below(16)));
          break;
        default:
          s.resize(at);
      }
    }
  }

  // A document of the given generator, damaged one time in three.
  template <class F>
  std::string doc(F make) {
    std::string s = make();
    if (one_in(3)) damage(s);
    return s;
  }

 private:
  uint64_t state_;

  uint64_t next() {  // splitmix64
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }

  std::string key() {
    static const char *const keys[] = {"Id",
                                       "Name",
                                       "IsFolder",
                                       "ParentId",
                                       "Type",
                                       "MediaType",
                                       "Container",
                                       "Size",
                                       "ProductionYear",
                                       "ProviderIds",
                                       "imdb",
                                       "IMDB",
                                       "Tmdb",
                                       "imdb_id",
                                       "Items",
                                       "TotalRecordCount",
                                       "AccessToken",
                                       "User",
                                       "ServerName",
                                       "Version",
                                       "ProductName",
                                       "MediaSources",
                                       "id",
                                       "path",
                                       "Key",
                                       "key",
                                       "backend_id",
                                       "",
                                       "I\\u0000d"};
    return keys[below(sizeof keys / sizeof keys[0])];
  }

  std::string member(int depth) {
    std::string k = key();
    // Ids mostly valid and drawn from a small range, so that repeats occur.
    bool id_key = k == "Id" || k == "id" || k == "path" || k == "Key" || k == "backend_id";
    std::string v = (id_key && below(3)) ? std::to_string(below(60)) : value(depth);
    return "\"" + k + "\":" + v;
  }

  // A usually valid item id from a small range, so that repeats occur.
  std::string id() {
    switch (below(4)) {
      case 0:
        return std::to_string(below(60));
      case 1:
        return "\"" + std::to_string(below(60)) + "\"";
      case 2:
        return "\"0123456789abcdef0123456789abcd" + std::to_string(10 + below(50)) + "\"";
      default:
        return scalar();
    }
  }

  std::string number() {
    switch (below(4)) {
      case 0:
        return std::to_string(below(12000));
      case 1:
        return std::to_string(below(10000000)) + "." + std::to_string(below(10));
      case 2:
        return "-" + std::to_string(below(100));
      default:
        return scalar();
    }
  }

  // A token, well formed three times in four.
  std::string token() {
    static const char good[] = "abcXYZ019-._";
    static const char bad[] = "+/= ~%";
    std::string t;
    for (size_t n = below(40); n > 0; n--) t += good[below(sizeof good - 1)];
    if (one_in(4)) t.insert(below(t.size() + 1), 1, bad[below(sizeof bad - 1)]);
    return "\"" + t + "\"";
  }

  std::string long_string() {
    std::string s = "\"";
    for (size_t n = below(1500); n > 0; n--) {
      char c = (char)(0x20 + below(0x5F));
      if (c == '"' || c == '\\') s += '\\';
      s += c;
    }
    return s + "\"";
  }
};

// The body as an exact-size heap block: any read past `len` is caught.
struct Exact {
  std::vector<char> bytes;
  explicit Exact(const std::string &s) : bytes(s.begin(), s.end()) {}
  const char *data() const { return bytes.empty() ? "" : bytes.data(); }
  size_t size() const { return bytes.size(); }
};

bool one_of(const char *msg, std::initializer_list<const char *> allowed) {
  for (const char *a : allowed)
    if (!strcmp(msg, a)) return true;
  return false;
}

void expect_item_sound(const lvemby_item &e) {
  ASSERT_TRUE(lvemby_id_ok(e.id)) << show(e.id);
  ASSERT_NE(e.name, nullptr);
  EXPECT_NE(e.name[0], '\0');
  EXPECT_TRUE(e.is_folder == 0 || e.is_folder == 1);
  EXPECT_GE(e.size, -1);
  if (e.is_folder) {
    EXPECT_EQ(e.size, -1);
  }
  if (e.container) {
    EXPECT_NE(e.container[0], '\0');
  }
}

// Item `i` of the written list keeps the rules of a filled record.
void expect_written_item_sound(const ListDoc &d, size_t i) {
  yyjson_val *o = d.item(i);
  ASSERT_TRUE(yyjson_is_obj(o));
  ASSERT_EQ(yyjson_obj_size(o), support::item_members().size());
  size_t at = 0, max;
  yyjson_val *key, *value;
  yyjson_obj_foreach(o, at, max, key, value) {
    EXPECT_STREQ(yyjson_get_str(key), support::item_members()[at].key) << "member " << at;
  }
  ASSERT_TRUE(lvemby_id_ok(d.field(i, "id").c_str()));
  EXPECT_EQ(d.field(i, "path"), d.field(i, "id"));
  EXPECT_TRUE(yyjson_is_str(yyjson_obj_get(o, "name")));
  EXPECT_NE(d.field(i, "name"), "");
  bool folder = d.field(i, "folder") == "true";
  EXPECT_EQ(d.field(i, "kind"), folder ? "dir" : "file");
  yyjson_val *size = yyjson_obj_get(o, "size");
  ASSERT_TRUE(yyjson_is_int(size));
  EXPECT_GE(yyjson_get_sint(size), -1);
  if (folder) {
    EXPECT_EQ(yyjson_get_sint(size), -1);
  }
  yyjson_val *year = yyjson_obj_get(o, "year");
  EXPECT_TRUE(yyjson_is_null(year) || (yyjson_is_int(year) && yyjson_get_sint(year) >= 1800 &&
                                       yyjson_get_sint(year) <= 9999));
  for (const char *k : {"parent_id", "title", "type", "media_type", "container", "imdb", "tmdb"}) {
    yyjson_val *t = yyjson_obj_get(o, k);
    EXPECT_TRUE(yyjson_is_null(t) || (yyjson_is_str(t) && yyjson_get_len(t) > 0)) << k;
  }
  bool available = !yyjson_is_null(yyjson_obj_get(o, "title")) && !yyjson_is_null(year);
  EXPECT_EQ(d.field(i, "available"), available ? "true" : "false");
}

constexpr uint64_t kSeed = 20240611;
constexpr int kRounds = 1500;

TEST(HostileWireInput, ItemPagesKeepTheListSound) {
  Gen g(kSeed);
  List l;
  for (int round = 0; round < kRounds; round++) {
    if (round % 12 == 0) lvemby_items_free(&l.it);  // several pages per list
    std::string body = g.doc([&] { return g.page(); });
    SCOPED_TRACE("round " + std::to_string(round) + ": " + body.substr(0, 300));
    Exact exact(body);
    size_t before = l.it.n;
    size_t page_n = 7;
    long long total = 7;
    char msg[256] = {0};
    int rc = lvemby_parse_items_page(exact.data(), exact.size(), &l.it, &page_n, &total, msg,
                                     sizeof msg);
    ASSERT_TRUE(rc == LVRCH_OK || rc == LVRCH_E_PROTOCOL) << rc;
    if (rc == LVRCH_OK) {
      EXPECT_STREQ(msg, "");
      EXPECT_LE(l.it.n - before, page_n);
    } else {
      EXPECT_TRUE(one_of(msg, {"/Items answered something that is not a JSON object",
                               "/Items answer has no Items array"}))
          << msg;
      EXPECT_EQ(page_n, 0u);
      EXPECT_EQ(total, -1);
    }
    ASSERT_GE(l.it.n, before);
    ASSERT_NO_FATAL_FAILURE(expect_list_sound(l.it));
    ListDoc d(l.it);
    for (size_t i = before; i < l.it.n; i++)
      ASSERT_NO_FATAL_FAILURE(expect_written_item_sound(d, i));
  }
}

TEST(HostileWireInput, SingleItemsAreFilledOrCleared) {
  Gen g(kSeed + 1);
  for (int round = 0; round < kRounds; round++) {
    std::string body = g.doc([&] { return g.one_in(6) ? g.value(3) : g.item(); });
    SCOPED_TRACE("round " + std::to_string(round) + ": " + body.substr(0, 300));
    Exact exact(body);
    lvemby_item e;
    memset(&e, 0x5A, sizeof e);
    char msg[256] = {0};
    int rc = lvemby_parse_item(exact.data(), exact.size(), &e, msg, sizeof msg);
    if (rc == LVRCH_OK) {
      ASSERT_NO_FATAL_FAILURE(expect_item_sound(e));
      // The same answer on a page is listed as one sound item that agrees
      // with the record.
      ListDoc d("{\"items\":[" + listed(body) + "]}");
      ASSERT_EQ(d.size(), 1u);
      ASSERT_NO_FATAL_FAILURE(expect_written_item_sound(d, 0));
      EXPECT_EQ(d.field(0, "id"), e.id);
      EXPECT_EQ(d.field(0, "name"), e.name);
      EXPECT_EQ(d.field(0, "container"), e.container ? e.container : "null");
      EXPECT_EQ(d.field(0, "folder"), e.is_folder ? "true" : "false");
      EXPECT_EQ(d.field(0, "size"), std::to_string(e.size));
      lvemby_item_free(&e);
    } else {
      ASSERT_EQ(rc, LVRCH_E_PROTOCOL);
      EXPECT_TRUE(one_of(msg, {"item answer is not a JSON object", "item answer has no valid Id"}))
          << msg;
      // A refused answer leaves the record cleared, whatever it held.
      EXPECT_EQ(e.id, nullptr);
      EXPECT_EQ(e.name, nullptr);
      EXPECT_EQ(e.container, nullptr);
      EXPECT_EQ(e.is_folder, 0);
      EXPECT_EQ(e.size, 0);
    }
  }
}

TEST(HostileWireInput, AnswerReadersGiveWholeResultsOrNone) {
  Gen g(kSeed + 2);
  auto doc_or_any = [&](std::string shaped) {
    return g.doc([&] { return g.one_in(6) ? g.value(3) : shaped; });
  };
  for (int round = 0; round < kRounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    char msg[256] = {0};

    Exact auth(doc_or_any(g.auth()));
    char *token = g_stale, *user = g_stale;
    if (lvemby_parse_auth(auth.data(), auth.size(), &token, &user, msg, sizeof msg) == LVRCH_OK) {
      ASSERT_NE(token, nullptr);
      EXPECT_NE(token[0], '\0');
      EXPECT_EQ(strspn(token, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._"),
                strlen(token));
      EXPECT_TRUE(lvemby_id_ok(user)) << show(user);
      free(token);
      free(user);
    } else {
      EXPECT_EQ(token, nullptr);
      EXPECT_EQ(user, nullptr);
    }

    Exact info_body(doc_or_any(g.info()));
    lvemby_info info = {};
    if (lvemby_parse_info(info_body.data(), info_body.size(), &info, msg, sizeof msg) == LVRCH_OK) {
      EXPECT_TRUE(info.id && info.id[0] && info.version && info.version[0]);
    } else {
      EXPECT_TRUE(!info.id && !info.name && !info.version && !info.product);
    }
    lvemby_info_free(&info);

    Exact play(doc_or_any(g.playback()));
    lvemby_playback p = {};
    int rc = lvemby_parse_playback(play.data(), play.size(), &p, msg, sizeof msg);
    ASSERT_TRUE(rc == LVRCH_OK || rc == LVRCH_E_PROTOCOL);
    EXPECT_GE(p.sources, 0);
    EXPECT_GE(p.size, -1);
    if (rc != LVRCH_OK || p.sources == 0) {
      EXPECT_TRUE(p.size == -1 && !p.container && !p.source_id);
    }
    lvemby_playback_free(&p);

    std::string entry = doc_or_any(g.entry());
    char *id = g_stale;
    rc = lvemby_entry_id(entry.c_str(), &id, msg, sizeof msg);
    if (rc == LVRCH_OK) {
      EXPECT_TRUE(lvemby_id_ok(id)) << show(id);
      free(id);
    } else {
      EXPECT_EQ(rc, LVRCH_E_NOTFOUND);
      EXPECT_EQ(id, nullptr);
    }
  }
}

}  // namespace hostile

}  // namespace
