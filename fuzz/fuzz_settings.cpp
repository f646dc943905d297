// Settings documents and server URLs. The input is read twice: as a settings
// document (lvemby_cfg_parse with and without credentials, lvemby_full_url)
// and as a server URL (lvemby_norm_base, and lvemby_full_url of a document
// that holds it as "FullUrl").
#include <stddef.h>
#include <stdint.h>

#include "fuzz_check.h"
#include "lvemby_internal.h"

using namespace fuzzcheck;

namespace {

bool has_control(const char *s) {
  for (const unsigned char *p = (const unsigned char *)s; *p; p++)
    if (*p < 0x20 || *p == 0x7F) return true;
  return false;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool trimmed(const char *s) {
  size_t n = strlen(s);
  return n && !blank(s[0]) && !blank(s[n - 1]);
}

// The canonical base URL: http:// or https://, a host, no user-info, query,
// fragment or trailing "/"; percent-encoded; normalising it again changes
// nothing (while it is short enough to be taken again).
void check_base(const std::string &base) {
  size_t rest;
  if (base.compare(0, 7, "http://") == 0)
    rest = 7;
  else if (base.compare(0, 8, "https://") == 0)
    rest = 8;
  else
    violated("base URL has no http:// or https:// scheme", base);
  require(base.size() > rest, "base URL has no host", base);
  require(base.back() != '/', "base URL ends in /", base);
  require(base.find_first_of("?#", rest) == std::string::npos,
          "base URL carries a query or a fragment", base);
  require(base.find('@', rest) == std::string::npos, "base URL holds an @", base);
  require(url_safe(base), "base URL holds a byte that is not URL-safe", base);
  // Past 2048 bytes the base is no longer a text that the normaliser takes.
  if (base.size() > 2048) return;
  char msg[256] = {0};
  char *again;
  int rc = lvemby_norm_base(base.c_str(), &again, msg, sizeof msg);
  require((rc == LVRCH_OK) == (again != nullptr), "status and base URL disagree", base);
  require(again != nullptr, "normalising the base URL again fails", base + " / " + msg);
  require(base == again, "normalising the base URL again changes it", base + " -> " + again);
  free(again);
}

void check_failure_message(const char *msg) {
  require(*msg != '\0', "a refusal without a message");
  require(utf8_ok(msg, strlen(msg)), "message is not UTF-8", msg);
}

// Keys that the reader always reads: a string value holding U+0000 in any
// of them refuses the whole document.
const char *const k_nul_keys[] = {"RuntimeType", "FullUrl", "UserName", "Password",
                                  "APIKey",      "ID",      "EmbyTree"};

bool holds_nul_value(const std::string &doc) {
  Doc d(doc);
  yyjson_val *root = d.root();
  if (!yyjson_is_obj(root)) return false;
  for (const char *k : k_nul_keys)
    if (has_nul(yyjson_obj_get(root, k))) return true;
  return false;
}

void check_cfg(const lvemby_cfg &c) {
  check_base(c.base);
  require(c.password != nullptr, "parsed settings without a password text");
  if (c.user) {
    require(trimmed(c.user), "user name is not trimmed", c.user);
    require(!has_control(c.user), "user name with a control character accepted", c.user);
  }
  if (c.apikey) {
    require(trimmed(c.apikey), "API key is not trimmed", c.apikey);
    require(!has_control(c.apikey), "API key with a control character accepted", c.apikey);
  }
}

void check_document(const std::string &doc) {
  bool nul = holds_nul_value(doc);
  std::string base0;
  for (int creds = 0; creds <= 1; creds++) {
    char msg[768] = {0};
    lvemby_cfg c;
    int rc = lvemby_cfg_parse(doc.c_str(), creds, &c, msg, sizeof msg);
    if (rc != LVRCH_OK) {
      require(rc == LVRCH_E_CONFIG, "settings refused with a code other than LVRCH_E_CONFIG");
      require(!c.base && !c.user && !c.password && !c.apikey && !c.id,
              "refused settings leave texts behind");
      check_failure_message(msg);
      continue;
    }
    require(!nul, "settings with U+0000 in a string value accepted", doc);
    check_cfg(c);
    if (creds == 0) base0 = c.base;
    lvemby_cfg_free(&c);
  }
  const char *url = lvemby_full_url(doc.c_str());
  if (url) {
    require(base0 == url, "lvemby_full_url differs from the parsed base", url);
  } else {
    require(base0.empty(), "lvemby_full_url refuses settings that parse");
    check_failure_message(lvemby_last_error());
  }
}

void check_url(const std::string &text) {
  const char *raw = text.c_str();
  char msg[768] = {0};
  char *base;
  int rc = lvemby_norm_base(raw, &base, msg, sizeof msg);
  require((rc == LVRCH_OK) == (base != nullptr), "status and base URL disagree", text);
  if (base) {
    require(msg[0] == '\0', "a success writes a message", msg);
    check_base(base);
  } else {
    check_failure_message(msg);
    require(strncmp(msg, "FullUrl", 7) == 0 || strcmp(msg, "out of memory") == 0,
            "a URL refusal that does not speak of FullUrl", msg);
  }
  // The same URL in a settings document gives the same base.
  size_t n = strlen(raw);
  if (n == text.size() && utf8_ok(raw, n)) {
    std::string doc = "{\"FullUrl\":" + json_str(text) + "}";
    const char *url = lvemby_full_url(doc.c_str());
    require(!base == !url, "FullUrl in settings and lvemby_norm_base disagree", doc);
    if (base) require(!strcmp(base, url), "FullUrl in settings gives another base", doc);
  }
  free(base);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text((const char *)data, size);
  // The library reads texts up to their first NUL.
  check_document(c_text(text));
  check_url(text);
  return 0;
}
