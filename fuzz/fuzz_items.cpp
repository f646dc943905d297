// The item page reader and the item-list writer: lvemby_parse_items_page,
// lvemby_items_finish and the export lvemby_parse_items. The stored ids are
// the page's valid ids in first-occurrence order; the writer's document
// parses and holds one object per stored item, keys in the documented order.
#include <stddef.h>
#include <stdint.h>

#include <set>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "lvemby_internal.h"

using namespace fuzzcheck;

namespace {

struct Expected {
  bool ok = false;               // the page is an object with an "Items" array
  size_t objects = 0;            // object elements of "Items"
  bool nul_id = false;           // an "Id" holds U+0000: the page may be refused whole
  std::vector<std::string> ids;  // new valid ids in order
};

Expected expect(const char *body, size_t len) {
  Expected e;
  Doc d(body, len);
  yyjson_val *root = d.root();
  yyjson_val *items = yyjson_obj_get(root, "Items");
  if (!yyjson_is_obj(root) || !yyjson_is_arr(items)) return e;
  e.ok = true;
  std::set<std::string> seen;
  yyjson_arr_iter it = yyjson_arr_iter_with(items);
  yyjson_val *el;
  while ((el = yyjson_arr_iter_next(&it)) != nullptr) {
    if (!yyjson_is_obj(el)) continue;
    e.objects++;
    e.nul_id = e.nul_id || has_nul(yyjson_obj_get(el, "Id"));
    std::string id;
    if (!id_text(yyjson_obj_get(el, "Id"), &id) || !emby_id(id)) continue;
    if (seen.insert(id).second) e.ids.push_back(id);
  }
  return e;
}

const char *const k_keys[] = {"name",      "path",      "folder", "kind",     "size", "mtime_ms",
                              "id",        "parent_id", "title",  "year",     "type", "media_type",
                              "container", "imdb",      "tmdb",   "available"};

bool str_or_null(yyjson_val *v) { return yyjson_is_str(v) || yyjson_is_null(v); }

long long int_of(yyjson_val *v) {
  return yyjson_is_sint(v) ? (long long)yyjson_get_sint(v) : (long long)yyjson_get_uint(v);
}

void check_item_object(yyjson_val *o, const std::string &want_id) {
  require(yyjson_is_obj(o), "an item is not a JSON object");
  require(yyjson_obj_size(o) == sizeof k_keys / sizeof *k_keys, "an item has other keys");
  yyjson_obj_iter it = yyjson_obj_iter_with(o);
  for (const char *k : k_keys) {
    yyjson_val *key = yyjson_obj_iter_next(&it);
    require(key && !strcmp(yyjson_get_str(key), k), "item keys are out of order", k);
  }
  yyjson_val *id = yyjson_obj_get(o, "id");
  require(yyjson_is_str(id) && yyjson_get_str(id) == want_id,
          "stored ids are not the page's first occurrences in order", want_id);
  yyjson_val *path = yyjson_obj_get(o, "path");
  require(yyjson_is_str(path) && yyjson_get_str(path) == want_id, "path is not the id");
  yyjson_val *name = yyjson_obj_get(o, "name");
  require(yyjson_is_str(name), "name is not a string");
  require(safe_name(std::string(yyjson_get_str(name), yyjson_get_len(name))),
          "name is not safe as a file name", yyjson_get_str(name));
  yyjson_val *folder = yyjson_obj_get(o, "folder");
  yyjson_val *kind = yyjson_obj_get(o, "kind");
  require(yyjson_is_bool(folder) && yyjson_is_str(kind), "folder / kind have wrong types");
  bool is_dir = yyjson_get_bool(folder);
  require(!strcmp(yyjson_get_str(kind), is_dir ? "dir" : "file"), "kind does not match folder");
  yyjson_val *size = yyjson_obj_get(o, "size");
  require(yyjson_is_int(size), "size is not an integer");
  require(!is_dir || int_of(size) == -1, "a folder has a size");
  require(int_of(size) >= -1, "size below -1");
  yyjson_val *year = yyjson_obj_get(o, "year");
  require(
      yyjson_is_null(year) || (yyjson_is_int(year) && int_of(year) >= 1800 && int_of(year) <= 9999),
      "year is neither null nor 1800-9999");
  require(yyjson_is_bool(yyjson_obj_get(o, "available")), "available is not a boolean");
  static const char *const texts[] = {"parent_id", "title", "type", "media_type",
                                      "container", "imdb",  "tmdb"};
  for (const char *k : texts)
    require(str_or_null(yyjson_obj_get(o, k)), "a text field is neither a string nor null", k);
}

// The written list holds one object per new valid id of the page, in
// first-occurrence order.
void check_written(const Expected &e, const std::string &json) {
  Doc d(json);
  require(d.doc != nullptr, "the item list is not valid JSON", json);
  yyjson_val *root = d.root();
  require(yyjson_is_obj(root) && yyjson_obj_size(root) == 1,
          "the item list is not {\"items\":...}");
  yyjson_val *items = yyjson_obj_get(root, "items");
  require(yyjson_is_arr(items), "\"items\" is not an array");
  require(yyjson_arr_size(items) == e.ids.size(),
          "stored items differ from the page's first occurrences");
  yyjson_arr_iter it = yyjson_arr_iter_with(items);
  for (const std::string &id : e.ids) check_item_object(yyjson_arr_iter_next(&it), id);
}

// Completes the list's document and takes its text; the list's JSON is then
// empty.
std::string write_items(lvemby_items *acc) {
  lvemby_buf b = {};
  require(lvemby_items_finish(acc, &b) == 0, "lvemby_items_finish failed without a memory limit");
  std::string json(b.p, b.n);
  lvemby_buf_free(&b);
  return json;
}

// The list holds the page's new ids, and finds each again: the same page
// read once more adds nothing and writes nothing.
void check_stored(lvemby_items *acc, const Expected &e, const char *body, size_t size) {
  require(acc->n == e.ids.size(), "stored items differ from the page's first occurrences");
  size_t before = acc->n, bytes = acc->json.n, page_n;
  long long total;
  char msg[768] = {0};
  int rc = lvemby_parse_items_page(body, size, acc, &page_n, &total, msg, sizeof msg);
  require(rc == LVRCH_OK && acc->n == before && acc->json.n == bytes, "a repeated page adds items");
}

// The export on the NUL-terminated body: the same document, or the same
// refusal; a buffer too small is emptied.
void check_export(const char *body, int rc, const std::string &json) {
  static char out[1 << 20];
  int xrc = lvemby_parse_items(body, out, (int)sizeof out);
  require(xrc == rc, "lvemby_parse_items and the page reader disagree");
  if (rc != LVRCH_OK) {
    const char *err = lvemby_last_error();
    require(*err && utf8_ok(err, strlen(err)), "refusal without a UTF-8 message", err);
    require(*lvemby_result_json() == '\0', "a refusal leaves a result");
    return;
  }
  require(json == out, "lvemby_parse_items writes another document", out);
  require(json == lvemby_result_json(), "lvemby_parse_items keeps another result");
  char small[8];
  memset(small, 'x', sizeof small);
  xrc = lvemby_parse_items(body, small, (int)sizeof small);
  require(xrc == LVRCH_E_BUFFER && small[0] == '\0', "a small buffer is not emptied");
}

// The same page read in place from a padded copy, as a listing reads its
// bodies: the same status and, for a page read, the same counts and document.
void check_in_place(const char *body, size_t size, int rc, size_t page_n, long long total,
                    const std::string *json) {
  std::vector<char> copy(body, body + size);
  copy.resize(size + LVEMBY_READ_PADDING, '\0');
  lvemby_items acc = {};
  size_t n = 0;
  long long t = 0;
  char msg[768] = {0};
  int irc = lvemby_parse_items_page_in_place(copy.data(), size, &acc, &n, &t, msg, sizeof msg);
  require(irc == rc, "reading in place gives another status");
  if (json) {
    require(n == page_n && t == total, "reading in place counts another page");
    require(write_items(&acc) == *json, "reading in place writes another document");
  }
  lvemby_items_free(&acc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *body = (const char *)data;
  Expected e = expect(body, size);
  lvemby_items acc = {};
  size_t page_n = 0;
  long long total = 0;
  char msg[768] = {0};
  int rc = lvemby_parse_items_page(body, size, &acc, &page_n, &total, msg, sizeof msg);
  if (!e.ok) {
    require(rc == LVRCH_E_PROTOCOL, "a page without an Items array is accepted");
    require(*msg && utf8_ok(msg, strlen(msg)), "refusal without a UTF-8 message", msg);
  } else if (rc != LVRCH_OK && e.nul_id) {
    require(rc == LVRCH_E_PROTOCOL, "a page refused with a code other than LVRCH_E_PROTOCOL");
  } else {
    require(rc == LVRCH_OK, "a page with an Items array is refused", msg);
    require(page_n == e.objects, "page count is not the number of item objects");
    check_stored(&acc, e, body, size);
    std::string json = write_items(&acc);
    check_written(e, json);
    check_in_place(body, size, rc, page_n, total, &json);
    std::string cbody(body, size);
    if (strlen(cbody.c_str()) == size) check_export(cbody.c_str(), LVRCH_OK, json);
  }
  lvemby_items_free(&acc);
  if (!e.ok || rc != LVRCH_OK) {
    check_in_place(body, size, rc, 0, 0, nullptr);
    std::string cbody(body, size);
    if (strlen(cbody.c_str()) == size) check_export(cbody.c_str(), LVRCH_E_PROTOCOL, "");
  }
  return 0;
}
