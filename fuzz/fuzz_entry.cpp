// The host's entry document: lvemby_entry_id. The id found is the first of
// "id", "path", "Key", "key" and "backend_id" (or a string root) that is a
// whole Emby item id, never a text cut at U+0000; without one the answer is
// LVRCH_E_NOTFOUND with no id.
#include <stddef.h>
#include <stdint.h>

#include "fuzz_check.h"
#include "lvemby_internal.h"

using namespace fuzzcheck;

namespace {

// The id the documented rule picks, or "" when there is none. *nul tells
// whether a candidate before it holds U+0000 (the document may then be
// refused whole).
std::string expected_id(const std::string &doc, bool *nul) {
  Doc d(doc);
  yyjson_val *root = d.root();
  std::string id;
  *nul = false;
  if (yyjson_is_obj(root)) {
    static const char *const keys[] = {"id", "path", "Key", "key", "backend_id"};
    for (const char *k : keys) {
      yyjson_val *v = yyjson_obj_get(root, k);
      if (id_text(v, &id) && emby_id(id)) return id;
      *nul = *nul || has_nul(v);
    }
  } else if (yyjson_is_str(root)) {
    if (id_text(root, &id) && emby_id(id)) return id;
  }
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string doc = c_text(std::string((const char *)data, size));
  bool nul;
  std::string want = expected_id(doc, &nul);
  char msg[768] = {0};
  char *id = (char *)"unset";
  int rc = lvemby_entry_id(doc.c_str(), &id, msg, sizeof msg);
  if (want.empty() || (nul && rc != LVRCH_OK)) {
    require(rc == LVRCH_E_NOTFOUND, "an entry without a whole item id is accepted",
            id && rc == LVRCH_OK ? id : doc);
    require(id == nullptr, "a refused entry leaves an id");
    require(*msg && utf8_ok(msg, strlen(msg)), "refusal without a UTF-8 message", msg);
  } else {
    require(rc == LVRCH_OK, "an entry with an item id is refused", doc);
    require(id && want == id, "the entry's id is not the first whole item id", id ? id : "");
  }
  free(rc == LVRCH_OK ? id : nullptr);
  return 0;
}
