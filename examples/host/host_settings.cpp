// host_settings.cpp - the example host's settings (see host_settings.h).
#include "host_settings.h"

#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yyjson.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

#include "host_exit.h"
#include "host_output.h"
#include "host_secrets.h"
#include "host_terminal.h"

namespace {

// The largest settings document the plug-in takes (1 MiB); the host reads
// no more of a settings file than that.
const size_t kSettingsMax = 1 << 20;

// How a settings input is named in messages ("-" too, as it was given).
std::string settings_name(const std::string &file) { return "settings file " + file; }

[[noreturn]] void settings_too_large(const std::string &file) {
  usage_error(settings_name(file) + " is larger than 1 MiB, the most the plug-in takes");
}

// A cancelling signal came while the settings were read from `fd`: the
// cancellation, said on a line of its own after a terminal's "^C".
void cancelled_at(const std::string &file, int fd) {
  if (!g_cancel_signal) return;
  if (isatty(fd)) fputc('\n', stderr);
  cancelled_exit("reading " + settings_name(file));
}

// The settings text of `file` ("-": standard input), of at most
// kSettingsMax bytes: one byte more (a FIFO, a device such as /dev/zero)
// and it is refused, nothing more read. The block is reserved once, so no
// copy of the secrets it may hold is left behind by a reallocation. A
// cancelling signal while it waits (for a FIFO's writer, a terminal's
// line) ends the host as a cancellation.
std::string read_settings_text(const std::string &file) {
  int fd = STDIN_FILENO;
  if (file != "-") {
    // Opened without waiting (a FIFO would wait for a writer, deaf to a
    // signal that came just before), then read blocking after each poll.
    fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) usage_error("cannot read " + settings_name(file) + ": " + strerror(errno));
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  struct stat st;
  bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular && st.st_size > static_cast<off_t>(kSettingsMax)) settings_too_large(file);
  std::string text;
  text.reserve(regular ? static_cast<size_t>(st.st_size) + 1 : kSettingsMax + 1);
  char chunk[4096];
  for (;;) {
    cancelled_at(file, fd);
    // Polled in short steps: a signal that lands just before a blocking
    // read would otherwise wait for the next line.
    pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, 200);
    if (r == 0 || (r < 0 && errno == EINTR)) continue;
    size_t want = std::min(sizeof chunk, kSettingsMax + 1 - text.size());
    ssize_t n = read(fd, chunk, want);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      int err = errno;
      wipe_secret(text);
      usage_error("cannot read " + settings_name(file) + ": " + strerror(err));
    }
    if (n == 0) break;
    text.append(chunk, static_cast<size_t>(n));
    if (text.size() > kSettingsMax) {
      wipe_secret(text);
      settings_too_large(file);
    }
  }
  volatile char *c = chunk;  // the last piece of the secrets, wiped as wipe_secret wipes
  for (size_t i = 0; i < sizeof chunk; i++) c[i] = 0;
  if (fd != STDIN_FILENO) close(fd);
  return text;
}

// Where the user-info of a server URL lies ("ann:secret" of
// "http://ann:secret@host"): from *begin up to the last "@" (*end) between
// "://" and the first "/", "?" or "#". False when there is none.
bool user_info(const std::string &url, size_t *begin, size_t *end) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t stop = url.find_first_of("/?#", start);
  size_t sign = url.substr(start, stop == std::string::npos ? stop : stop - start).rfind('@');
  if (sign == std::string::npos) return false;
  *begin = start;
  *end = start + sign;
  return true;
}

// `url` with the password of its user-info shown as "***" (all of the
// user-info when it has no ":"), as git shows such a URL.
std::string without_password(const std::string &url) {
  size_t begin = 0, end = 0;
  if (!user_info(url, &begin, &end)) return url;
  size_t colon = url.find(':', begin);
  std::string user = colon < end ? url.substr(begin, colon - begin + 1) : "";
  return url.substr(0, begin) + user + "***" + url.substr(end);
}

void refuse_user_info(const std::string &where, const std::string &url) {
  size_t begin = 0, end = 0;
  if (user_info(url, &begin, &end))
    usage_error(where + " carries a user name or password before the host: give the user with " +
                "--user NAME and the password in a variable with --password-env VAR");
}

// The settings keys that the plug-in reads (lvemby_cfg_parse); it ignores
// every other key.
const char *const kSettingsKeys[] = {
    "RuntimeType", "FullUrl", "ServerUrl", "HostName", "ServerPort", "UseHttps",   "UserName",
    "Password",    "APIKey",  "ID",        "EmbyTree", "DeviceId",   "DeviceName",
};

// Whether the plug-in takes `v` as a value: its value rule reads a string,
// an integer or true/false, and treats anything else (null, a real number,
// an array, an object) as no value at all, as if the key were missing.
bool taken(yyjson_val *v) { return yyjson_is_str(v) || yyjson_is_int(v) || yyjson_is_bool(v); }

// A settings value as the plug-in reads it: the string, the integer in
// decimal as the plug-in prints it (a signed 64-bit number), "true" or
// "false"; "" for a value it does not take.
std::string value_text(yyjson_val *v) {
  if (yyjson_is_str(v)) return std::string(yyjson_get_str(v), yyjson_get_len(v));
  if (yyjson_is_bool(v)) return yyjson_get_bool(v) ? "true" : "false";
  if (!yyjson_is_int(v)) return "";
  long long n = yyjson_is_sint(v) ? static_cast<long long>(yyjson_get_sint(v))
                                  : static_cast<long long>(yyjson_get_uint(v));
  return std::to_string(n);
}

// `s` without the spaces, tabs, CRs and LFs around it, as the plug-in trims
// most values (a value that is blank counts as absent).
std::string trimmed(const std::string &s) {
  size_t first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// At most the first `max` bytes of the UTF-8 text `s`, cut at a character's
// start, with an ellipsis where some were left off, made printable.
std::string quoted_start(const std::string &s, size_t max) {
  if (s.size() <= max) return printable(s);
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) cut--;
  return printable(s.substr(0, cut)) + "\xE2\x80\xA6";  // U+2026
}

// The JSON of `v`, its start only when long, made printable.
std::string quoted_json(yyjson_val *v) {
  size_t len = 0;
  char *json = yyjson_val_write(v, YYJSON_WRITE_NOFLAG, &len);
  std::string text = json ? std::string(json, len) : "?";
  free(json);  // NOLINT(cppcoreguidelines-no-malloc): yyjson's block
  return quoted_start(text, 40);
}

// A value that the plug-in does not take, for a message: what kind of
// value it is and, but for a secret, its JSON as written (`as_written`: the
// same value read with its numbers as their text), cut.
std::string shown_value(const char *key, yyjson_val *v, yyjson_val *as_written) {
  bool secret = strcmp(key, "Password") == 0 || strcmp(key, "APIKey") == 0;
  std::string kind = yyjson_is_real(v)  ? "a real number"
                     : yyjson_is_arr(v) ? "an array"
                                        : "an object";
  return secret ? kind : kind + ", " + quoted_json(as_written ? as_written : v);
}

// A settings document parsed in place in a copy of its text, the copy
// wiped when it goes: the document may hold the secrets, and a parse that
// copied its strings would leave them in freed memory.
class wiped_doc {
 public:
  wiped_doc(const std::string &text, yyjson_read_flag flags) : work_(text) {
    work_.append(YYJSON_PADDING_SIZE, '\0');
    doc_ =
        yyjson_read_opts(work_.data(), text.size(), flags | YYJSON_READ_INSITU, nullptr, nullptr);
  }
  ~wiped_doc() {
    yyjson_doc_free(doc_);
    wipe_secret(work_);
  }
  wiped_doc(const wiped_doc &) = delete;
  wiped_doc &operator=(const wiped_doc &) = delete;
  yyjson_val *root() const { return yyjson_doc_get_root(doc_); }

 private:
  std::string work_;
  yyjson_doc *doc_ = nullptr;
};

// What is wrong with the settings document `text` for the host, "" when
// nothing: it is not a JSON object, or a key the plug-in reads holds a
// value it would take as none. Such a value is refused rather than dropped:
// a port written as 41949.0 would send the log-in to the default port 8096.
// Null is taken as what it says, no value. `name` says where the document
// came from.
std::string settings_problem(const std::string &name, const std::string &text) {
  wiped_doc d(text, YYJSON_READ_NOFLAG);
  if (!yyjson_is_obj(d.root())) return name + " is not a JSON object";
  for (const char *key : kSettingsKeys) {
    yyjson_val *v = yyjson_obj_get(d.root(), key);  // the first of repeated keys, as the plug-in
    if (!v || yyjson_is_null(v) || taken(v)) continue;
    wiped_doc raw(text, YYJSON_READ_NUMBER_AS_RAW);
    return std::string("\"") + key + "\" in " + name + " is " +
           shown_value(key, v, yyjson_obj_get(raw.root(), key)) +
           ", which the plug-in would ignore as if it were missing: give a string, an integer " +
           "or true/false";
  }
  return "";
}

// What the settings file says, as far as the host needs to know, by the
// plug-in's rules.
struct file_facts {
  std::string user;           // "UserName", trimmed; "" when absent or blank
  bool has_password = false;  // "Password" is given (the empty string too)
  bool has_key = false;       // "APIKey" is given and not blank
};

file_facts check_settings_file(const std::string &file, const std::string &text) {
  file_facts f;
  std::string problem = settings_problem(settings_name(file), text);
  if (!problem.empty()) usage_error(problem);
  wiped_doc d(text, YYJSON_READ_NOFLAG);
  yyjson_val *password = yyjson_obj_get(d.root(), "Password");
  yyjson_val *key = yyjson_obj_get(d.root(), "APIKey");
  std::string secret = value_text(password);
  secret_add(secret);
  wipe_secret(secret);
  secret = value_text(key);
  secret_add(secret);
  f.has_key = !trimmed(secret).empty();
  wipe_secret(secret);
  f.has_password = taken(password);
  f.user = trimmed(value_text(yyjson_obj_get(d.root(), "UserName")));
  for (const char *url_key : {"FullUrl", "ServerUrl", "HostName"}) {
    yyjson_val *v = yyjson_obj_get(d.root(), url_key);
    if (yyjson_is_str(v))
      refuse_user_info(std::string("\"") + url_key + "\" in " + file, yyjson_get_str(v));
  }
  return f;
}

// The character set of the locale that the environment names (LC_ALL,
// LC_CTYPE, LANG), as nl_langinfo gives it: "UTF-8", "ISO-8859-1", and
// "ANSI_X3.4-1968" for C or a locale that is not installed. Looked up once;
// the host itself stays in the C locale.
const std::string &locale_codeset() {
  static const std::string codeset = [] {
    std::string old = setlocale(LC_CTYPE, nullptr);
    setlocale(LC_CTYPE, "");
    std::string cs = nl_langinfo(CODESET);
    setlocale(LC_CTYPE, old.c_str());
    return cs;
  }();
  return codeset;
}

// Whether the locale's text is read as UTF-8: a UTF-8 locale, or plain
// ASCII (C, POSIX), where UTF-8 is taken as it stands, as most tools do.
bool utf8_locale() {
  const std::string &cs = locale_codeset();
  return cs == "UTF-8" || cs == "ANSI_X3.4-1968" || cs == "ASCII";
}

bool ascii_only(const std::string &s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// `text` converted by iconv from `from` to `to` into *out; false when some
// of it is not of `from` (or cannot be written in `to`). *out is wiped
// before it is dropped, as the text may be a password.
bool convert(const std::string &text, const char *from, const char *to, std::string *out) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  out->assign(text.size() * 4 + 16, '\0');  // the most any character set takes per byte
  char *in = const_cast<char *>(text.data());
  size_t in_left = text.size();
  char *o = out->data();
  size_t o_left = out->size();
  size_t r = iconv(cd, &in, &in_left, &o, &o_left);
  if (r != static_cast<size_t>(-1)) r = iconv(cd, nullptr, nullptr, &o, &o_left);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1)) {
    wipe_secret(*out);
    return false;
  }
  out->resize(out->size() - o_left);
  return true;
}

// `text` from the terminal, the command line or the environment, in the
// locale's character set, as UTF-8, which the settings are written in (a
// Latin-1 byte sent as it is makes settings the plug-in cannot read). Text
// that is not of that character set ends the host with a usage error that
// names `source`, never the text.
std::string to_utf8(const std::string &text, const std::string &source) {
  if (ascii_only(text)) return text;
  std::string out;
  const char *from = utf8_locale() ? "UTF-8" : locale_codeset().c_str();
  if (!convert(text, from, "UTF-8", &out))
    usage_error(source + " is not " + from + " text, the character set of the locale " +
                "(LC_ALL, LC_CTYPE, LANG)");
  return out;
}

// The UTF-8 text `s` in the locale's character set, for the terminal: a
// character it lacks becomes "?". (UTF-8 bytes sent as they are to a
// Latin-1 terminal are garbled, and some read as C1 controls.)
std::string for_terminal(const std::string &s) {
  if (utf8_locale() || ascii_only(s)) return s;
  std::string to = locale_codeset() + "//TRANSLIT";
  std::string out, piece;
  for (size_t i = 0; i < s.size();) {
    size_t n = 1;
    while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) n++;
    out += convert(s.substr(i, n), "UTF-8", to.c_str(), &piece) ? piece : "?";
    i += n;
  }
  return out;
}

// The password for `user`, asked for on the terminal. The prompt, like
// every line, shows the names escaped (a settings file's user name could
// set the window's title or clear the screen) and cut.
std::string ask_password(const std::string &raw_user, const std::string &server) {
  std::string pw;
  std::string user = quoted_start(raw_user, 64);
  std::string where = server.empty() ? "" : " at " + quoted_start(server, 256);
  switch (prompt_password(for_terminal("Password for " + user + where + ": "), &pw)) {
    case prompt_result::read: {
      std::string typed = pw;
      wipe_secret(pw);
      pw = to_utf8(typed, "the password typed at the prompt");
      wipe_secret(typed);
      break;
    }
    case prompt_result::cancelled:
      cancelled_exit("at the password prompt");
    case prompt_result::ended:  // Ctrl-D: no empty password, which would count as a failed log-in
      say("no password entered (end of input at the prompt); nothing was sent");
      exit(kExitUsage);
    case prompt_result::no_terminal:
      usage_error("no terminal to ask for the password of " + user + " on: give it in a " +
                  "variable with --password-env VAR (or an API key with --api-key-env VAR)");
  }
  return pw;
}

// A settings value written back as JSON; false for the kinds the settings
// do not take (arrays, objects).
bool json_value(yyjson_val *v, std::string *out) {
  char num[40];
  if (yyjson_is_str(v)) {
    *out = json_quote(std::string(yyjson_get_str(v), yyjson_get_len(v)));
  } else if (yyjson_is_bool(v)) {
    *out = yyjson_get_bool(v) ? "true" : "false";
  } else if (yyjson_is_null(v)) {
    *out = "null";
  } else if (yyjson_is_uint(v)) {
    snprintf(num, sizeof num, "%llu", static_cast<unsigned long long>(yyjson_get_uint(v)));
    *out = num;
  } else if (yyjson_is_sint(v)) {
    snprintf(num, sizeof num, "%lld", static_cast<long long>(yyjson_get_sint(v)));
    *out = num;
  } else if (yyjson_is_real(v)) {
    snprintf(num, sizeof num, "%.17g", yyjson_get_real(v));  // 17 digits: the same double back
    *out = num;
  } else {
    return false;
  }
  return true;
}

// What a file that is not a regular one is, for a message: "a FIFO", ...
const char *file_kind(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// The name of a temporary file beside `file`, for mkstemp: the file's own
// name cut, where it must be, to leave room for the suffix within NAME_MAX
// (a legal name of 255 bytes takes no suffix).
std::string temporary_name(const std::string &file) {
  static const char kSuffix[] = ".XXXXXX";
  size_t slash = file.rfind('/');
  size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  size_t room = NAME_MAX - (sizeof kSuffix - 1);
  return file.substr(0, name_at + std::min(file.size() - name_at, room)) + kSuffix;
}

}  // namespace

[[noreturn]] void cancelled_exit(const std::string &what) {
  say(std::string("cancelled (") + cancel_signal_name() + "): " + what);
  exit(cancel_exit_status());
}

std::string build_settings(const options &o) {
  std::string file_text;
  file_facts facts;
  std::string server = to_utf8(o.server, "--server");
  std::string typed_user = to_utf8(o.user, "--user");
  if (!server.empty()) refuse_user_info("--server " + without_password(server), server);
  if (!o.settings_file.empty()) {
    file_text = read_settings_text(o.settings_file);
    facts = check_settings_file(o.settings_file, file_text);
  } else if (server.empty()) {
    usage_error(
        "no settings: give --settings FILE, or --server URL with --user NAME or "
        "--api-key-env VAR");
  }

  std::vector<std::pair<std::string, std::string>> keys;
  if (o.settings_file.empty()) keys.emplace_back("RuntimeType", "EMBY");
  if (!server.empty()) keys.emplace_back("FullUrl", server);
  if (!typed_user.empty()) keys.emplace_back("UserName", typed_user);
  auto from_env = [](const std::string &option, const std::string &var) {
    const char *v = getenv(var.c_str());
    if (!v) usage_error("environment variable " + var + " is not set");
    std::string text = to_utf8(v, option + " " + var);
    secret_add(text);
    return text;
  };
  if (!o.api_key_env.empty()) {
    keys.emplace_back("APIKey", from_env("--api-key-env", o.api_key_env));
    if (trimmed(keys.back().second).empty())
      usage_error("environment variable " + o.api_key_env + " holds no API key (empty or blank)");
  }
  // Whether a password or key is given decides as the plug-in reads them:
  // a blank user name is none, and so is a blank key (an empty password is
  // one). With --user the file's password is not paired with that user (it
  // belongs to the file's own UserName): the password is asked for.
  std::string user = trimmed(typed_user.empty() ? facts.user : typed_user);
  bool has_key = !o.api_key_env.empty() || facts.has_key;
  bool has_password = !o.password_env.empty() || (typed_user.empty() && facts.has_password);
  if (!o.password_env.empty()) {
    keys.emplace_back("Password", from_env("--password-env", o.password_env));
  } else if (!user.empty() && !has_key && !has_password) {
    std::string pw = ask_password(user, server);
    secret_add(pw);
    keys.emplace_back("Password", pw);
    wipe_secret(pw);
  }

  std::string s = "{";
  for (size_t i = 0; i < keys.size(); i++) {
    if (i) s += ",";
    s += json_quote(keys[i].first) + ":" + json_quote(keys[i].second);
    wipe_secret(keys[i].second);
  }
  if (file_text.empty()) return s + "}";
  size_t open = file_text.find('{');
  size_t next = file_text.find_first_not_of(" \t\r\n", open + 1);
  bool empty_object = next != std::string::npos && file_text[next] == '}';
  if (!keys.empty() && !empty_object) s += ",";
  s += file_text.substr(open + 1);
  wipe_secret(file_text);
  return s;
}

bool has_server_id(const std::string &settings) {
  std::string work = settings;
  work.append(YYJSON_PADDING_SIZE, '\0');
  yyjson_doc *d =
      yyjson_read_opts(work.data(), settings.size(), YYJSON_READ_INSITU, nullptr, nullptr);
  bool found = yyjson_is_str(yyjson_obj_get(yyjson_doc_get_root(d), "ID"));
  yyjson_doc_free(d);
  wipe_secret(work);
  return found;
}

std::vector<std::pair<std::string, std::string>> typed_keys(const options &o) {
  std::vector<std::pair<std::string, std::string>> keys;
  if (!o.server.empty()) keys.emplace_back("FullUrl", "--server");
  if (!o.user.empty()) keys.emplace_back("UserName", "--user");
  if (!o.password_env.empty()) keys.emplace_back("Password", "--password-env " + o.password_env);
  if (!o.api_key_env.empty()) keys.emplace_back("APIKey", "--api-key-env " + o.api_key_env);
  return keys;
}

// --- the validated settings ------------------------------------------------

std::string validated_settings(const std::string &settings, const std::string &validation,
                               bool secrets) {
  std::string work = settings;
  work.append(YYJSON_PADDING_SIZE, '\0');
  yyjson_doc *sd =
      yyjson_read_opts(work.data(), settings.size(), YYJSON_READ_INSITU, nullptr, nullptr);
  yyjson_doc *vd = yyjson_read(validation.data(), validation.size(), YYJSON_READ_NOFLAG);
  yyjson_val *sroot = yyjson_doc_get_root(sd);
  yyjson_val *vroot = yyjson_doc_get_root(vd);
  yyjson_val *id = yyjson_obj_get(vroot, "ID");
  if (!yyjson_is_str(id)) id = yyjson_obj_get(sroot, "ID");
  std::string out = "{\"RuntimeType\":\"EMBY\",\"FullUrl\":";
  std::string v;
  yyjson_val *url = yyjson_obj_get(vroot, "FullUrl");
  if (!yyjson_is_str(url)) url = yyjson_obj_get(sroot, "FullUrl");
  out += json_value(url, &v) ? v : "\"\"";
  if (json_value(id, &v)) out += ",\"ID\":" + v;
  std::set<std::string> seen = {"RuntimeType", "FullUrl",    "ID",      "ServerUrl",
                                "HostName",    "ServerPort", "UseHttps"};
  if (!secrets) seen.insert({"Password", "APIKey"});
  size_t idx, max;
  yyjson_val *k, *val;
  yyjson_obj_foreach(sroot, idx, max, k, val) {
    std::string key(yyjson_get_str(k), yyjson_get_len(k));
    if (!seen.insert(key).second || !json_value(val, &v)) continue;
    out += "," + json_quote(key) + ":" + v;
    wipe_secret(v);
  }
  yyjson_doc_free(sd);
  yyjson_doc_free(vd);
  wipe_secret(work);
  return out + "}";
}

bool holds_secret(const std::string &file) {
  struct stat st;
  if (lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size > static_cast<off_t>(kSettingsMax))
    return false;
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  text.append(YYJSON_PADDING_SIZE, '\0');
  yyjson_doc *d = yyjson_read_opts(text.data(), text.size() - YYJSON_PADDING_SIZE,
                                   YYJSON_READ_INSITU, nullptr, nullptr);
  yyjson_val *root = yyjson_doc_get_root(d);
  bool held = false;
  for (const char *key : {"Password", "APIKey"}) {
    yyjson_val *v = yyjson_obj_get(root, key);
    held = held || (yyjson_is_str(v) && yyjson_get_len(v) > 0);
  }
  yyjson_doc_free(d);
  wipe_secret(text);
  return held;
}

namespace {

// Why the next run could not read `doc` as a settings file; "" when it can.
std::string unreadable(const plugin &p, const std::string &doc) {
  static const char kKept[] = "; the file is left as it was";
  if (doc.size() + 1 > kSettingsMax)
    return "the validated settings take " + std::to_string(doc.size() + 1) +
           " bytes, more than the 1 MiB the plug-in reads" + kKept;
  std::string problem = settings_problem("the validated settings", doc);
  if (!problem.empty()) return problem + kKept;
  if (p.full_url && !p.full_url(doc.c_str()))
    return std::string("the plug-in would refuse the validated settings: ") +
           (p.last_error ? p.last_error() : "") + kKept;
  return "";
}

}  // namespace

bool save_settings(const plugin &p, const std::string &file, const std::string &doc,
                   std::string *err) {
  *err = unreadable(p, doc);
  if (!err->empty()) return false;
  struct stat st;
  if (lstat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    *err = std::string("it is ") + file_kind(st.st_mode) +
           ", not a regular file (left as it is; give the path of a regular file)";
    return false;
  }
  std::string tmp = temporary_name(file);
  int fd = mkstemp(tmp.data());  // created with mode 0600
  if (fd < 0) {
    *err = strerror(errno);
    return false;
  }
  std::string text = doc + "\n";
  bool ok = fchmod(fd, 0600) == 0;
  size_t done = 0;
  while (ok && done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  if (!ok) *err = strerror(errno);
  ok = close(fd) == 0 && ok;
  if (ok && rename(tmp.c_str(), file.c_str()) != 0) {
    *err = strerror(errno);
    ok = false;
  }
  if (!ok) unlink(tmp.c_str());
  wipe_secret(text);
  return ok;
}
