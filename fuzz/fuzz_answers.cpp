// The readers of the server's log-in, server-information, playback and
// single-item answers: lvemby_parse_auth, lvemby_parse_info,
// lvemby_parse_playback and lvemby_parse_item, each given the same body.
// Ids, user ids and tokens are taken whole or refused, never cut at U+0000.
#include <stddef.h>
#include <stdint.h>

#include "fuzz_check.h"
#include "lvemby_internal.h"

using namespace fuzzcheck;

namespace {

void check_message(int rc, const char *msg) {
  if (rc == LVRCH_OK) return;
  require(rc == LVRCH_E_PROTOCOL, "a reader refuses with a code other than LVRCH_E_PROTOCOL");
  require(*msg && utf8_ok(msg, strlen(msg)), "refusal without a UTF-8 message", msg);
}

// A whole non-empty string without U+0000, or false.
bool whole_str(yyjson_val *v, std::string *out) {
  if (!yyjson_is_str(v) || yyjson_get_len(v) == 0 || has_nul(v)) return false;
  out->assign(yyjson_get_str(v), yyjson_get_len(v));
  return true;
}

// 1 to LVEMBY_TOKEN_MAX token characters.
bool token_chars(const std::string &t) {
  if (t.size() > LVEMBY_TOKEN_MAX) return false;
  for (unsigned char c : t) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void check_auth(const char *body, size_t len, yyjson_val *root) {
  std::string want_token, want_user;
  bool good = yyjson_is_obj(root) && whole_str(yyjson_obj_get(root, "AccessToken"), &want_token) &&
              token_chars(want_token) &&
              id_text(yyjson_obj_get(yyjson_obj_get(root, "User"), "Id"), &want_user) &&
              emby_id(want_user);
  char msg[768] = {0};
  char *token = (char *)"unset", *user = (char *)"unset";
  int rc = lvemby_parse_auth(body, len, &token, &user, msg, sizeof msg);
  check_message(rc, msg);
  if (!good) {
    require(rc != LVRCH_OK, "a log-in answer without a whole token and user id is accepted",
            rc == LVRCH_OK ? std::string(token) + " / " + user : std::string());
    require(!token && !user, "a refused log-in answer leaves texts");
    return;
  }
  require(rc == LVRCH_OK, "a good log-in answer is refused", msg);
  require(want_token == token && want_user == user, "log-in texts differ from the answer",
          std::string(token) + " / " + user);
  free(token);
  free(user);
}

void check_info(const char *body, size_t len, yyjson_val *root) {
  std::string id, version;
  bool is_obj = yyjson_is_obj(root);
  // An Id beyond its bound counts as missing.
  bool id_whole =
      is_obj && whole_str(yyjson_obj_get(root, "Id"), &id) && id.size() <= LVEMBY_SERVER_ID_MAX;
  yyjson_val *ver = is_obj ? yyjson_obj_get(root, "Version") : nullptr;
  // A version cut at U+0000 is not constrained; an empty one is refused.
  bool ver_present = yyjson_is_str(ver) && yyjson_get_len(ver) && yyjson_get_str(ver)[0];
  lvemby_info info;
  char msg[768] = {0};
  int rc = lvemby_parse_info(body, len, &info, msg, sizeof msg);
  check_message(rc, msg);
  if (rc == LVRCH_OK) {
    require(id_whole, "server information with a cut, missing or long Id is accepted", info.id);
    require(id == info.id, "server id differs from the answer", info.id);
    require(info.version && *info.version, "server information without a version accepted");
    lvemby_info_free(&info);
  } else {
    require(!info.id && !info.name && !info.version && !info.product,
            "refused server information leaves texts");
    bool ver_whole = ver_present && !has_nul(ver);
    require(!(id_whole && ver_whole), "good server information is refused", msg);
  }
}

void check_playback(const char *body, size_t len, yyjson_val *root) {
  yyjson_val *sources = yyjson_obj_get(root, "MediaSources");
  bool good = yyjson_is_obj(root) && (!sources || yyjson_is_arr(sources));
  lvemby_playback pb;
  char msg[768] = {0};
  int rc = lvemby_parse_playback(body, len, &pb, msg, sizeof msg);
  check_message(rc, msg);
  require((rc == LVRCH_OK) == good, "playback answer accepted or refused against its shape");
  if (rc == LVRCH_OK) {
    size_t n = sources ? yyjson_arr_size(sources) : 0;
    require((size_t)pb.sources == n, "media source count differs from the answer");
  }
  require(pb.size >= -1, "media source size below -1");
  lvemby_playback_free(&pb);
}

void check_item(const char *body, size_t len, yyjson_val *root) {
  std::string want;
  bool good = yyjson_is_obj(root) && id_text(yyjson_obj_get(root, "Id"), &want) && emby_id(want);
  lvemby_item item;
  char msg[768] = {0};
  int rc = lvemby_parse_item(body, len, &item, msg, sizeof msg);
  check_message(rc, msg);
  require((rc == LVRCH_OK) == good, "item answer accepted or refused against its Id",
          rc == LVRCH_OK ? item.id : msg);
  if (rc == LVRCH_OK) {
    require(want == item.id, "item id differs from the answer", item.id);
    require(item.name && safe_name(item.name), "item name is not safe", item.name);
    lvemby_item_free(&item);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *body = (const char *)data;
  Doc d(body, size);
  yyjson_val *root = d.root();
  check_auth(body, size, root);
  check_info(body, size, root);
  check_playback(body, size, root);
  check_item(body, size, root);
  return 0;
}
