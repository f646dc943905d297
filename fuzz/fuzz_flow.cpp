// Whole operations through the handler table (lvrch_get) against a scripted
// transport of this target's own: every request is answered with a fuzzed
// status and body (or a fuzzed transport failure), and a few operations of
// validate, list and stream run in a fuzzed order with fuzzed buffer sizes.
//
// What must hold: every request URL starts with the settings' base URL,
// holds only URL-safe bytes and is at most 8192 bytes; POST bodies are JSON;
// every output is a whole JSON text or empty, and a failure's envelope is
// {"error":<the last error>}; no message or envelope shows the password, the
// API key or a token that the operation held, in any spelling the masking
// rule reads (each character plain, "%XX" in either case, a JSON escape or
// an HTML reference, and any of those spelled again), nor the cut-off
// start of one (secrets of 1 to 3 bytes are not masked, so they are
// exempt); a malformed folder id is refused before anything is sent.
#include <stddef.h>
#include <stdint.h>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_check.h"
#include "lvemby_internal.h"

using namespace fuzzcheck;

namespace {

// The secrets of a run: the first of each list, or (when the settings byte
// asks for it) one picked by the input: ones that hold "%", which travels as
// "%25", short ones, of which those below 4 bytes are not masked, and ones
// that JSON and HTML writers escape.
const char *const k_passwords[] = {"s3cr*t Pass/&=?q",
                                   "pw%41%42secret",
                                   "%25%",
                                   "a%2F",
                                   "p%",
                                   "x",
                                   "ab",
                                   "abc",
                                   "abcd",
                                   "%%%%",
                                   "pa\"ss\\wd/x-long",
                                   "Gr\u00fc\u00dfe-\U0001F600-Pw&#"};
const char *const k_apikeys[] = {
    "K3y+/=Zq9~ab&c", "key%20with%2Fesc", "%4b%", "K", "k%", "k3y", "k3y%", "%2525"};
const char k_user[] = "fuzz user";

enum { MAX_REQUESTS = 40, MAX_RAW = 1200 };

struct Flow {
  FuzzedDataProvider *in;
  std::string base;              // lvemby_full_url of the settings, "" if refused
  std::string folder, entry_id;  // for generated answers
  bool has_apikey = false;
  bool has_password = false;
  std::string password = k_passwords[0], apikey = k_apikeys[0];
  int requests = 0;     // all requests of the run
  int op_requests = 0;  // requests of the running operation
  int serial = 0;       // tokens handed out
  std::string last_token, prev_token;
  std::string last_url, last_body;  // the request being answered
  std::vector<std::string> held;    // tokens the running operation held
  std::vector<std::string> sent;    // texts handed to the library in this operation
};

/* ----- checks on requests ------------------------------------------------ */

// The request's own checks, a URL under the base URL, and every token its
// query carries is one the operation holds.
void check_request(Flow *f, const char *url, const char *body, const char *ct) {
  require_request(url, body, ct);
  std::string u = url;
  require(!f->base.empty(), "a request although the settings were refused", u);
  require(u.compare(0, f->base.size(), f->base) == 0, "a request URL outside the base URL", u);
  std::vector<std::string> tokens = api_key_values(u);
  f->held.insert(f->held.end(), tokens.begin(), tokens.end());
}

/* ----- scripted answers -------------------------------------------------- */

// The code point of the UTF-8 character at `s[i]` and its byte count, or
// the byte itself and 1 where no well-formed character stands.
std::pair<unsigned long, size_t> char_at(const std::string &s, size_t i) {
  unsigned char c = (unsigned char)s[i];
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (n == 1 || i + n > s.size() || !utf8_ok(s.data() + i, n)) return {c, 1};
  unsigned long cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; k++) cp = cp << 6 | ((unsigned char)s[i + k] & 0x3F);
  return {cp, n};
}

// The JSON "\u" escape of `cp` (a surrogate pair beyond U+FFFF), hex
// digits in upper or lower case.
std::string json_u(unsigned long cp, bool upper) {
  auto spell = [upper](unsigned long unit) {
    char piece[16];
    snprintf(piece, sizeof piece, upper ? "\\u%04lX" : "\\u%04lx", unit);
    return std::string(piece);
  };
  if (cp < 0x10000) return spell(cp);
  return spell(0xD800 + ((cp - 0x10000) >> 10)) + spell(0xDC00 + ((cp - 0x10000) & 0x3FF));
}

// Each byte of `bytes` as "%XX", hex digits in upper or lower case.
std::string percent_bytes(const std::string &bytes, bool upper) {
  std::string out;
  char piece[8];
  for (unsigned char c : bytes) {
    snprintf(piece, sizeof piece, upper ? "%%%02X" : "%%%02x", c);
    out += piece;
  }
  return out;
}

// `s` with each character plain, its bytes percent-encoded in upper or
// lower case, as a JSON "\u" escape (or, for a quote, a backslash or a
// slash, its short one) or as an HTML reference, as the input says.
std::string some_encoding(Flow *f, const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    auto [cp, n] = char_at(s, i);
    const std::string bytes = s.substr(i, n);
    i += n;
    // A byte that is no character has no escape but its "%XX".
    int how = f->in->ConsumeIntegralInRange<int>(0, n == 1 && cp >= 0x80 ? 2 : 6);
    char piece[16];
    switch (how) {
      case 0:
        out += bytes;
        break;
      case 1:
        out += percent_bytes(bytes, true);
        break;
      case 2:
        out += percent_bytes(bytes, false);
        break;
      case 3:
        out += json_u(cp, true);
        break;
      case 4:
        snprintf(piece, sizeof piece, "&#%lu;", cp);
        out += piece;
        break;
      case 5:
        snprintf(piece, sizeof piece, "&#x%lx;", cp);
        out += piece;
        break;
      default:
        out += cp == '"' || cp == '\\' || cp == '/' ? "\\" + bytes : json_u(cp, false);
    }
  }
  return out;
}

// Raw text from the input; "\x01" and a letter stand for a text of the run,
// so that the fuzzer can echo secrets and URLs without guessing them,
// spelled once or twice, whole or cut.
std::string raw_text(Flow *f, size_t max) {
  std::string s = f->in->ConsumeRandomLengthString(max);
  std::string out;
  for (size_t i = 0; i < s.size() && out.size() < 65536; i++) {
    if (s[i] != '\x01' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    switch (s[++i]) {
      case 'P':
        out += f->password;
        break;
      case 'p':
        out += pct(f->password);
        break;
      case 'q':
        out += some_encoding(f, f->password);
        break;
      case 'K':
        out += f->apikey;
        break;
      case 'k':
        out += pct(f->apikey);
        break;
      case 'j':
        out += some_encoding(f, f->apikey);
        break;
      case 'r':  // spelled twice: an encoded URL encoded again, a reference in JSON
        out += some_encoding(f, some_encoding(f, f->password));
        break;
      case 'J':
        out += some_encoding(f, some_encoding(f, f->apikey));
        break;
      case 't':
        out += some_encoding(f, some_encoding(f, f->last_token));
        break;
      case 'c': {  // cut where the server stopped: the start of a spelled secret
        std::string spelled = some_encoding(f, some_encoding(f, f->password));
        out += spelled.substr(0, f->in->ConsumeIntegralInRange<size_t>(0, spelled.size()));
        break;
      }
      case 'C': {
        std::string spelled = some_encoding(f, f->last_token);
        out += spelled.substr(0, f->in->ConsumeIntegralInRange<size_t>(0, spelled.size()));
        break;
      }
      case 'T':
        out += f->last_token;
        break;
      case 'O':
        out += f->prev_token;
        break;
      case 'U':
        out += f->last_url;
        break;
      case 'B':
        out += f->last_body;
        break;
      case 'L':
        out += std::string(170, 'L');
        break;
      case 'E':
        for (int k = 0; k < 150; k++) out += "\xC3\xA9";  // U+00E9, two bytes each
        break;
      default:
        out += s[i];
        break;
    }
  }
  return out;
}

std::string pick_id(Flow *f) {
  switch (f->in->ConsumeIntegralInRange<int>(0, 5)) {
    case 0:
      return f->folder;
    case 1:
      return f->entry_id;
    case 2:
      return std::to_string(f->in->ConsumeIntegralInRange<int>(1, 9999));
    case 3:
      return "4e1a0c8f2b9d4f6e8a7c3b2d1e0f9a8b";
    case 4:
      return raw_text(f, 40);
    default:
      return "";
  }
}

std::string login_answer(Flow *f, bool success) {
  std::string token = "tk" + std::to_string(++f->serial) + "Qx7Lm2Rv9e";
  f->prev_token = f->last_token;
  f->last_token = token;
  // Only a successful answer hands the token over.
  if (success) f->held.push_back(token);
  const char *uid = f->in->ConsumeBool() ? "42" : "5f2c1e0d9b8a7f6e5d4c3b2a1f0e9d8c";
  return "{\"AccessToken\":\"" + token + "\",\"User\":{\"Id\":\"" + uid + "\"}}";
}

std::string info_answer(Flow *f) {
  const char *product = f->in->ConsumeBool() ? "Emby Server" : "Jellyfin Server";
  std::string name = raw_text(f, 40);
  return "{\"Id\":\"7d2f4c1a9b3e4f6a8c0d1e2f3a4b5c6d\",\"Version\":\"4.8.0\",\"ProductName\":\"" +
         std::string(product) + "\",\"ServerName\":" + json_str(name) + "}";
}

std::string item_object(Flow *f, const std::string &id) {
  // One input read per statement, so that an input means the same to every compiler.
  std::string parent = f->in->ConsumeBool() ? f->folder : "77";
  std::string name = raw_text(f, 40);
  const char *folder = f->in->ConsumeBool() ? "true" : "false";
  int32_t size = f->in->ConsumeIntegral<int32_t>();
  return "{\"Id\":" + json_str(id) + ",\"Name\":" + json_str(name) + ",\"IsFolder\":" + folder +
         ",\"ParentId\":" + json_str(parent) +
         ",\"Type\":\"Movie\",\"Size\":" + std::to_string(size) + ",\"Container\":\"mkv\"}";
}

// A page of the listing or a lookup; rarely a full page (LVEMBY_PAGE_SIZE
// items), which makes the listing size its list and ask for the next one.
std::string items_answer(Flow *f) {
  int n = f->in->ConsumeIntegral<uint8_t>();
  bool full = n == 255;
  if (!full) n %= 6;
  std::string s = "{\"Items\":[";
  for (int i = 0; i < (full ? (int)LVEMBY_PAGE_SIZE : n); i++) {
    if (i) s += ",";
    s += item_object(f, full ? std::to_string(100000 + f->serial * 1000 + i) : pick_id(f));
  }
  s += "]";
  switch (f->in->ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
      s += ",\"TotalRecordCount\":" + std::to_string(full ? 100000 : n);
      break;
    case 1:
      s += ",\"TotalRecordCount\":0";
      break;
    default:
      break;
  }
  return s + "}";
}

std::string item_answer(Flow *f, const std::string &path) {
  std::string id = path.substr(path.rfind('/') + 1);
  if (!f->in->ConsumeBool()) id = pick_id(f);
  const char *folder = f->in->ConsumeBool() ? "true" : "false";
  return "{\"Id\":" + json_str(id) + ",\"IsFolder\":" + folder + "}";
}

std::string playback_answer(Flow *f) {
  if (f->in->ConsumeBool()) return "{\"MediaSources\":[]}";
  return "{\"MediaSources\":[{\"Id\":\"ms1\",\"Size\":" +
         std::to_string(f->in->ConsumeIntegral<int32_t>()) + ",\"Container\":\"mkv\"}]}";
}

// An answer that fits the request, as a server that works would send it.
std::string fitting_answer(Flow *f, bool success) {
  std::string rest = f->last_url.substr(f->base.size());
  std::string path = rest.substr(0, rest.find('?'));
  if (path.find("/Users/AuthenticateByName") != std::string::npos) return login_answer(f, success);
  if (path.find("/System/Info/Public") != std::string::npos) return info_answer(f);
  if (path.find("/PlaybackInfo") != std::string::npos) return playback_answer(f);
  if (path.find("/Users/") != std::string::npos) return item_answer(f, path);
  if (path.find("/Items") != std::string::npos) return items_answer(f);
  return "{}";
}

const long k_statuses[] = {200, 200, 200, 204, 301, 400, 401, 403,
                           404, 405, 408, 410, 429, 500, 503, 0};

int answer(Flow *f, char **b, long *code, char **e) {
  f->requests++;
  f->op_requests++;
  if (f->requests > MAX_REQUESTS || f->in->remaining_bytes() == 0) {
    *e = heap_copy("connection refused");
    f->sent.push_back(*e);
    return 1;
  }
  uint8_t how = f->in->ConsumeIntegral<uint8_t>();
  long status = k_statuses[how & 15];
  if (status == 0 && f->in->ConsumeBool()) status = f->in->ConsumeIntegral<int16_t>();
  bool success = status >= 200 && status <= 299;
  switch (reply_of(how >> 4, 8)) {
    case R_FITTING:
      *b = heap_copy(fitting_answer(f, success));
      break;
    case R_RAW:
      *b = heap_copy(raw_text(f, MAX_RAW));
      break;
    case R_EMPTY:
      *b = heap_copy("");
      break;
    case R_FAIL_TEXT:  // failure with a text of the transport's own
      *e = heap_copy(raw_text(f, MAX_RAW));
      f->sent.push_back(*e);
      return 1;
    case R_FAIL_BODY:  // failure with a body and no text
      *b = heap_copy(raw_text(f, 64));
      return 1;
    case R_NO_BODY:  // "success" without a body
      *code = status;
      return 0;
  }
  *code = status;
  f->sent.push_back(*b);
  return 0;
}

int fake_get(void *ctx, const char *url, char **b, long *code, char **e) {
  Flow *f = (Flow *)ctx;
  check_request(f, url, nullptr, nullptr);
  f->last_url = url;
  f->last_body.clear();
  return answer(f, b, code, e);
}

int fake_post(void *ctx, const char *url, const char *body, const char *ct, char **b, long *code,
              char **e) {
  Flow *f = (Flow *)ctx;
  check_request(f, url, body, ct);
  f->last_url = url;
  f->last_body = body;
  return answer(f, b, code, e);
}

void fake_free(void *, void *p) { free(p); }

/* ----- checks on results ------------------------------------------------- */

std::vector<std::string> secrets(const Flow &f) {
  std::vector<std::string> s = f.held;
  if (f.has_password) s.push_back(f.password);
  if (f.has_apikey) s.push_back(f.apikey);
  return s;
}

// A message that ends in the first bytes of a secret, where the server sent
// the same text followed by the whole secret, shows a secret cut off.
void require_no_cut_secret(const Flow &f, const std::string &msg,
                           const std::vector<std::string> &secret_list) {
  for (const std::string &s : secret_list) {
    if (!maskable(s)) continue;
    for (size_t k = s.size() - 1; k >= 4; k--) {
      if (msg.size() < k || msg.compare(msg.size() - k, k, s, 0, k) != 0) continue;
      size_t ctx = msg.size() - k < 16 ? msg.size() - k : 16;
      std::string shown = msg.substr(msg.size() - k - ctx, ctx) + s;
      for (const std::string &t : f.sent)
        if (t.find(shown) != std::string::npos)
          violated("a message ends in a cut-off secret", msg + "\n  secret: " + s);
    }
  }
}

void check_message(const Flow &f, int rc, const std::string &err) {
  require(utf8_ok(err), "the last error is not UTF-8", err);
  if (rc != LVRCH_OK) require(!err.empty(), "a failure without a message");
  std::vector<std::string> s = secrets(f);
  require_no_secret("a secret in the last error", err, s);
  require_no_cut_secret(f, err, s);
}

enum Op { OP_VALIDATE, OP_LIST, OP_STREAM, OP_LIST_TOP };

void check_success(const Flow &f, Op op, const std::string &json) {
  Doc d(json);
  require(d.doc != nullptr, "a result that is not JSON", json);
  yyjson_val *root = d.root();
  require(yyjson_is_obj(root), "a result that is not a JSON object", json);
  if (op == OP_VALIDATE) {
    yyjson_val *url = yyjson_obj_get(root, "FullUrl");
    require(yyjson_is_str(url) && !strncmp(yyjson_get_str(url), f.base.c_str(), f.base.size()),
            "validation reports a FullUrl outside the base URL", json);
  } else if (op == OP_STREAM) {
    yyjson_val *url = yyjson_obj_get(root, "url");
    require(yyjson_is_str(url) && !strncmp(yyjson_get_str(url), f.base.c_str(), f.base.size()),
            "a stream URL outside the base URL", json);
  } else {
    require(yyjson_is_arr(yyjson_obj_get(root, "items")), "a listing without items", json);
  }
}

void check_outcome(const Flow &f, Op op, int rc, const char *out, int cap) {
  static const int codes[] = {
      LVRCH_OK,         LVRCH_E_AUTH,         LVRCH_E_NOTFOUND, LVRCH_E_RATE,  LVRCH_E_NETWORK,
      LVRCH_E_PROTOCOL, LVRCH_E_NOTSUPPORTED, LVRCH_E_CONFIG,   LVRCH_E_BUFFER};
  bool known = false;
  for (int c : codes) known = known || c == rc;
  require(known, "an unknown status code");
  std::string err = lvemby_last_error();
  std::string result = lvemby_result_json();
  check_message(f, rc, err);
  bool has_buf = out && cap > 0;
  if (rc == LVRCH_OK || (rc == LVRCH_E_BUFFER && !result.empty())) {
    check_success(f, op, result);
    if (rc == LVRCH_OK) require(has_buf && result == out, "a success not delivered whole");
    if (rc == LVRCH_E_BUFFER && has_buf) require(out[0] == '\0', "a success cut into the buffer");
    return;
  }
  require(result.empty(), "a failure leaves a result", result);
  if (has_buf && out[0]) require_envelope(out, err, secrets(f));
}

/* ----- the run ----------------------------------------------------------- */

std::string settings(Flow *f) {
  uint8_t m = f->in->ConsumeIntegral<uint8_t>();
  std::string base;
  switch (m >> 6) {
    case 0:
      base = "http://emby.example:8096";
      break;
    case 1:
      base = "http://emby.example:8096" + raw_text(f, 700);
      break;
    case 2:
      base = raw_text(f, 700);
      break;
    default:
      base = "https://emby.example" + raw_text(f, 700);
      break;
  }
  f->has_apikey = m & 1;
  f->has_password = m & 4;
  int tree = (m >> 3) & 3;
  if (tree == 3) {  // no "EmbyTree", and secrets picked by the input
    uint8_t pick = f->in->ConsumeIntegral<uint8_t>();
    f->password = k_passwords[(pick & 15) % (sizeof k_passwords / sizeof *k_passwords)];
    f->apikey = k_apikeys[(pick >> 4) % (sizeof k_apikeys / sizeof *k_apikeys)];
  }
  std::string s = "{\"FullUrl\":" + json_str(base);
  if (m & 1) s += ",\"APIKey\":" + json_str(f->apikey);
  if (m & 2) s += ",\"UserName\":" + json_str(k_user);
  if (m & 4) s += ",\"Password\":" + json_str(f->password);
  if (tree == 1) s += ",\"EmbyTree\":\"legacy\"";
  if (tree == 2) s += ",\"EmbyTree\":\"user\"";
  if (m & 32) s += ",\"ID\":\"7d2f4c1a9b3e4f6a8c0d1e2f3a4b5c6d\"";
  return s + "}";
}

std::string folder_id(Flow *f) {
  switch (f->in->ConsumeIntegralInRange<int>(0, 4)) {
    case 0:
      return "11";
    case 1:
      return "4e1a0c8f2b9d4f6e8a7c3b2d1e0f9a8b";
    case 2:
      return "123456789012345678901";
    case 3:
      return raw_text(f, 40);
    default:
      return "";
  }
}

std::string entry_doc(Flow *f, std::string *id) {
  switch (f->in->ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      *id = "101";
      return "{\"id\":\"101\"}";
    case 1:
      *id = "4e1a0c8f2b9d4f6e8a7c3b2d1e0f9a8b";
      return "{\"path\":\"" + *id + "\"}";
    case 2:
      *id = "102";
      return "{\"id\":102,\"name\":\"Film\"}";
    default:
      *id = "";
      return raw_text(f, 80);
  }
}

void run_op(Flow *f, Op op, const std::string &cfg, const std::string &entry) {
  static char out[1 << 16];
  static const int caps[] = {0, 1, 40, 300, (int)sizeof out};
  int cap = caps[f->in->ConsumeIntegralInRange<int>(0, 4)];
  memset(out, 'x', sizeof out);
  out[sizeof out - 1] = '\0';
  char *buf = cap ? out : nullptr;
  f->held.clear();
  f->sent.clear();
  f->op_requests = 0;
  corvane_io io = {f, fake_get, fake_post, f->in->ConsumeBool() ? fake_free : nullptr};
  const lvrch_handler *h = lvrch_get();
  int rc;
  switch (op) {
    case OP_VALIDATE:
      rc = h->validate(&io, cfg.c_str(), buf, cap);
      break;
    case OP_LIST:
      rc = h->list(&io, cfg.c_str(), f->folder.c_str(), buf, cap);
      break;
    case OP_LIST_TOP:
      rc = h->list(&io, cfg.c_str(), nullptr, buf, cap);
      break;
    default:
      rc = h->stream_url(&io, cfg.c_str(), entry.c_str(), buf, cap);
      break;
  }
  // The library reads the folder id as a C text, up to its first NUL.
  const std::string folder = c_text(f->folder);
  if (op == OP_LIST && !folder.empty() && !emby_id(folder))
    require(f->op_requests == 0, "a request before a malformed folder id is refused", folder);
  check_outcome(*f, op, rc, buf, cap);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  Flow f;
  f.in = &in;
  lvemby_forget_tokens();
  std::string cfg = settings(&f);
  const char *base = lvemby_full_url(cfg.c_str());
  f.base = base ? base : "";
  f.folder = folder_id(&f);
  std::string entry = entry_doc(&f, &f.entry_id);
  int ops = in.ConsumeIntegralInRange<int>(1, 4);
  for (int i = 0; i < ops; i++) run_op(&f, (Op)in.ConsumeIntegralInRange<int>(0, 3), cfg, entry);
  lvemby_forget_tokens();
  return 0;
}
