// lvemby-host - an example host for the EMBY plug-in.
//
// It loads libcorvane-lumiview-emby-client.so with dlopen, takes the handler
// table from lvrch_get and hands it a libcurl transport, exactly as a media
// player host would. See examples/host/README.md for the options and subcommands.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yyjson.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "curl_io.h"
#include "demo_library.h"
#include "host_exit.h"
#include "host_output.h"
#include "host_secrets.h"
#include "host_terminal.h"
#include "plugin.h"
#include "tracing_io.h"

#ifndef LVEMBY_HOST_VERSION
#error "LVEMBY_HOST_VERSION is the CMake project version (examples/host/CMakeLists.txt)"
#endif

namespace {

// The --help text after the subcommands' parts and the Settings heading,
// which usage_text() makes from the subcommand table.
const char kOptionsHelp[] =
    "  --settings FILE        settings JSON document (\"-\" reads standard input)\n"
    "  --server URL           server URL (FullUrl), without user name or password\n"
    "  --user NAME            user name to log in as (UserName)\n"
    "  --password-env VAR     take the password from environment variable VAR\n"
    "  --api-key-env VAR      take an API key from environment variable VAR\n"
    "                         (with a user name and neither of these, the password\n"
    "                         is asked for on the terminal, without echo)\n"
    "  --save FILE            validate: write the validated settings to FILE (mode\n"
    "                         0600) for --settings, without secrets unless FILE\n"
    "                         held some; refused for what is not a regular file\n"
    "  --save-secrets         with --save: write the password or API key as well\n"
    "  --no-save-secrets      with --save: write no password or API key at all\n"
    "Transport:\n"
    "  --ca-file FILE         CA certificates (PEM) to verify the server against\n"
    "  --insecure             do not verify TLS certificates (warns)\n"
    "  --noproxy HOSTS        hosts reached without a proxy (comma-separated, * for\n"
    "                         all), in place of NO_PROXY\n"
    "  --connect-timeout SEC  connection set-up limit (default 10)\n"
    "  --timeout SEC          limit of each attempt of a request (default 30)\n"
    "  --speed-limit BYTES    an attempt slower than this many bytes/s for\n"
    "  --speed-time SEC       this long fails (defaults 1024 and 15; 0: no limit)\n"
    "  --deadline SEC         limit of a request, all its retries and waits\n"
    "                         included (default 40; 0: none)\n"
    "  --max-time SEC         limit of the whole command, all its requests together\n"
    "                         (default 900; 0: none)\n"
    "  --max-body SIZE        largest answer taken, in bytes or with K, M or G\n"
    "                         (KiB, MiB, GiB; default 32M)\n"
    "  --follow-redirects     follow redirects within the server's origin, or from\n"
    "                         http to https on the same host (GET only)\n"
    "  --retries N            retries of a throttled or failed request (default 3,\n"
    "                         0 turns retrying off)\n"
    "  --retry-delay SEC      first wait between retries, doubled for each later one\n"
    "                         (default 0.5, with jitter; Retry-After takes precedence)\n"
    "  --retry-wait-max SEC   most time spent waiting for one request (default 60)\n"
    "  --verbose              print every request (secrets masked) on stderr\n"
    "  Proxies are taken from the environment as curl takes them: http_proxy,\n"
    "  https_proxy or ALL_PROXY, except for the hosts in NO_PROXY. The proxy gets\n"
    "  every request, the log-in's password too (readable to it for an http://\n"
    "  server; an https:// one is tunnelled).\n"
    "Output and plug-in:\n"
    "  --json                 print the plug-in's JSON documents as they are\n"
    "  --quiet                no progress line on the terminal\n"
    "  --plugin PATH          the plug-in to load (default: next to this program,\n"
    "                         then ../lib, then the dynamic linker's search)\n"
    "  --version              the host's and the plug-in's versions\n"
    "  -h, --help             this text\n"
    "\n"
    "Exit status:\n"
    "  0    success\n"
    "  1    another failure: the plug-in cannot do it, or failed itself\n"
    "  2    usage: a bad command line, settings input or shell line; no password\n"
    "  3    set-up: the plug-in or libcurl could not be loaded or initialised\n"
    "  4    settings refused (a bad --server URL, a server that is not Emby)\n"
    "  5    authentication refused (user name, password or API key)\n"
    "  6    not found (no such folder or item)\n"
    "  7    network: no connection, a time-out, HTTP 408 or 5xx\n"
    "  8    rate-limited: HTTP 429, after the retries\n"
    "  9    the server answered something wrong (not Emby's, not HTTP, too big)\n"
    "  10   write error: the result or the --save file could not be written\n"
    "  129  cancelled by SIGHUP (the terminal went away)\n"
    "  130  cancelled by SIGINT (Ctrl-C) or SIGTERM\n"
    "shell exits with the first failed line's status. When the reader of the\n"
    "output goes away (| head) the host ends quietly by SIGPIPE, as git does.\n"
    "\n"
    "Examples:\n"
    "  EMBY_PW=... lvemby-host --server http://nas:8096 --user ann --password-env EMBY_PW \\\n"
    "      validate --save ann.json\n"
    "  EMBY_PW=... lvemby-host --settings ann.json --password-env EMBY_PW list\n"
    "  printf 'validate\\nlist 42\\n' | lvemby-host --server http://nas:8096 --user ann shell\n";

std::string usage_text();

struct options {
  std::string plugin_path;
  std::string settings_file;
  std::string server, user, password_env, api_key_env;
  std::string save_file;
  bool save_secrets = false;
  bool no_save_secrets = false;
  bool json = false;
  bool verbose = false;
  bool quiet = false;
  bool version = false;
  curl_io_options io;
  std::vector<std::string> args;  // subcommand and its arguments
};

// Ends the host as a closed pipe ends most Unix tools (git, cat): killed by
// SIGPIPE, without a message. SIGPIPE is ignored while the host runs, so the
// failed write shows as EPIPE first and is handled here.
[[noreturn]] void end_by_sigpipe() { end_by(SIGPIPE); }

// Whether standard output has taken everything written to it. A closed pipe
// ends the host quietly; another failure is reported, once.
bool stdout_ok() {
  static bool reported = false;
  if (reported) return false;
  int err = output_error(stdout);
  if (err == 0) return true;
  if (err == EPIPE) end_by_sigpipe();
  // A write that a cancelling signal cut short is that cancellation, which
  // the caller reports.
  if (!g_cancel_signal) say(std::string("write error: ") + strerror(err));
  reported = true;
  return false;
}

// The exit status once the output is flushed: `rc`, or the write error's
// when the output failed after an otherwise successful run.
int finish_output(int rc) { return stdout_ok() || rc != kExitOk ? rc : kExitWrite; }

// The edit distance of `a` and `b`: the fewest insertions, deletions,
// substitutions and swaps of neighbours that turn one into the other
// (optimal string alignment).
size_t edit_distance(const std::string &a, const std::string &b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); i++) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); j++) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); i++) {
    for (size_t j = 1; j <= b.size(); j++) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// ": did you mean NAME?" for the candidates nearest to what was typed, when
// they are close: one edit away for a word of up to five letters (dashes not
// counted), two for a longer one; "" otherwise.
std::string did_you_mean(const std::string &typed, const std::vector<std::string> &candidates) {
  size_t letters = typed.size() - std::min(typed.find_first_not_of('-'), typed.size());
  size_t best = letters > 5 ? 2 : 1;
  std::string names;
  for (const std::string &c : candidates) {
    if (typed.size() > c.size() + best) continue;  // at least that many edits apart
    size_t d = edit_distance(typed, c);
    if (d > best) continue;
    if (d < best) names.clear();
    best = d;
    names += (names.empty() ? "" : " or ") + c;
  }
  return names.empty() ? "" : ": did you mean " + names + "?";
}

// Prints a usage problem; returns the usage exit status.
int usage_problem(const std::string &what) {
  say(what);
  fputs("(see lvemby-host --help)\n", stderr);
  return kExitUsage;
}

[[noreturn]] void usage_error(const std::string &what) { exit(usage_problem(what)); }

double number(const std::string &opt, const std::string &v, double lo, double hi,
              const char *unit) {
  char *end = nullptr;
  errno = 0;
  double x = strtod(v.c_str(), &end);
  if (v.empty() || *end || errno || !(x >= lo) || x > hi) {
    char range[64];
    snprintf(range, sizeof range, "%g to %g", lo, hi);
    usage_error(opt + " wants a number of " + unit + " (" + range + "), not '" + v + "'");
  }
  return x;
}

long seconds_ms(const std::string &opt, const std::string &v, double lo) {
  return std::lround(number(opt, v, lo, 86400, "seconds") * 1000.0);
}

long whole_number(const std::string &opt, const std::string &v, double hi, const char *unit) {
  double n = number(opt, v, 0, hi, unit);
  if (n != static_cast<double>(static_cast<long>(n)))
    usage_error(opt + " wants a whole number, not '" + v + "'");
  return static_cast<long>(n);
}

int retries(const std::string &opt, const std::string &v) {
  return static_cast<int>(whole_number(opt, v, 100, "retries"));
}

// A size in bytes: a number, optionally followed by K, M or G (KiB, MiB,
// GiB; "k", "KB" and "KiB" alike), from 1 KiB to 1 GiB.
size_t byte_size(const std::string &opt, const std::string &v) {
  size_t digits = v.find_first_not_of("0123456789.");
  std::string unit = digits == std::string::npos ? "" : v.substr(digits);
  for (char &c : unit) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  double scale = 1;
  if (unit == "K" || unit == "KB" || unit == "KIB") {
    scale = 1024.0;
  } else if (unit == "M" || unit == "MB" || unit == "MIB") {
    scale = 1024.0 * 1024;
  } else if (unit == "G" || unit == "GB" || unit == "GIB") {
    scale = 1024.0 * 1024 * 1024;
  } else if (!unit.empty() && unit != "B") {
    usage_error(opt + " wants a size such as 32M, 512K or 1048576, not '" + v + "'");
  }
  double bytes = number(opt, v.substr(0, digits), 0, 1e12, "bytes") * scale;
  if (bytes < 1024 || bytes > 1024.0 * 1024 * 1024)
    usage_error(opt + " wants a size from 1K to 1G, not '" + v + "'");
  return static_cast<size_t>(bytes);
}

// The bytes of the base64 text `b64`, white space skipped; false when it
// holds anything else, or text after its padding.
bool base64_bytes(const std::string &b64, std::string *out) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  unsigned bits = 0, value = 0;
  bool padded = false;
  for (char c : b64) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      padded = true;
      continue;
    }
    const char *d = c ? strchr(kDigits, c) : nullptr;
    if (!d || padded) return false;
    value = (value << 6 | static_cast<unsigned>(d - kDigits)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>(value >> bits & 0xFF));
    }
  }
  return true;
}

// The DER element at `p` of `der`, which must end by `limit`: its tag and
// the range of its contents, [*body, *end). False when it does not fit.
bool der_element(const std::string &der, size_t p, size_t limit, int *tag, size_t *body,
                 size_t *end) {
  if (p + 2 > limit) return false;
  *tag = static_cast<unsigned char>(der[p]);
  size_t len = static_cast<unsigned char>(der[p + 1]);
  size_t q = p + 2;
  if (len & 0x80) {
    size_t n = len & 0x7F;
    if (n == 0 || n > 4 || q + n > limit) return false;
    len = 0;
    for (size_t i = 0; i < n; i++) len = len << 8 | static_cast<unsigned char>(der[q + i]);
    q += n;
  }
  if (len > limit - q) return false;
  *body = q;
  *end = q + len;
  return true;
}

// Whether `der` has the shape of an X.509 certificate: one SEQUENCE, all of
// it, of the signed part (a SEQUENCE), the algorithm (a SEQUENCE) and the
// signature (a BIT STRING).
bool certificate_shaped(const std::string &der) {
  int tag;
  size_t body, end;
  if (!der_element(der, 0, der.size(), &tag, &body, &end) || tag != 0x30 || end != der.size())
    return false;
  size_t p = body;
  for (int want : {0x30, 0x30, 0x03}) {
    size_t b, e;
    if (!der_element(der, p, end, &tag, &b, &e) || tag != want) return false;
    p = e;
  }
  return p == end;
}

// Why the PEM text `text` does not serve as CA certificates, or "": it has
// no certificate, or one of them is not whole (no end line, not base64, not
// shaped as a certificate). Text around the certificates is left alone, as
// libcurl leaves it.
std::string pem_problem(const std::string &text) {
  static const char kBegin[] = "-----BEGIN CERTIFICATE-----";
  static const char kEnd[] = "-----END CERTIFICATE-----";
  size_t at = text.find(kBegin);
  if (at == std::string::npos)
    return "not a PEM file of CA certificates (no \"" + std::string(kBegin) + "\" line)";
  for (int n = 1; at != std::string::npos; n++, at = text.find(kBegin, at)) {
    size_t line = 1 + std::count(text.data(), text.data() + at, '\n');
    std::string which = "certificate " + std::to_string(n) + " (line " + std::to_string(line) + ")";
    size_t from = at + sizeof kBegin - 1;
    size_t stop = text.find(kEnd, from);
    if (stop == std::string::npos) return which + " has no \"" + kEnd + "\" line";
    std::string der;
    if (!base64_bytes(text.substr(from, stop - from), &der))
      return which + " is not base64 between its lines";
    if (!certificate_shaped(der)) return which + " is not a certificate (no X.509 structure)";
    at = stop;
  }
  return "";
}

// The --ca-file value, once it is known to be a readable PEM file of whole
// certificates: libcurl would only find out at the first request.
std::string ca_file(const std::string &opt, const std::string &file) {
  struct stat st;
  if (stat(file.c_str(), &st) != 0) usage_error(opt + " " + file + ": " + strerror(errno));
  if (S_ISDIR(st.st_mode)) usage_error(opt + " " + file + ": is a directory, not a PEM file");
  std::ifstream in(file, std::ios::binary);
  if (!in) usage_error(opt + " " + file + ": cannot read it: " + strerror(errno));
  const size_t kMax = 16u << 20;  // CA bundles are well under 1 MiB
  std::string text(std::min(static_cast<size_t>(st.st_size), kMax), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (in.bad()) usage_error(opt + " " + file + ": cannot read it: " + strerror(errno));
  std::string problem = pem_problem(text);
  if (!problem.empty()) usage_error(opt + " " + file + ": " + problem);
  return file;
}

// One option of the command line: `set` stores its value in the options
// (a flag, which takes none, is set to true).
struct option_row {
  const char *name;
  bool flag;
  void (*set)(options &o, const std::string &name, const std::string &value);
};

const option_row kOptionRows[] = {
    {"--version", true, [](options &o, auto &, auto &) { o.version = true; }},
    {"--plugin", false, [](options &o, auto &, auto &v) { o.plugin_path = v; }},
    {"--settings", false, [](options &o, auto &, auto &v) { o.settings_file = v; }},
    {"--server", false, [](options &o, auto &, auto &v) { o.server = v; }},
    {"--user", false, [](options &o, auto &, auto &v) { o.user = v; }},
    {"--password-env", false, [](options &o, auto &, auto &v) { o.password_env = v; }},
    {"--api-key-env", false, [](options &o, auto &, auto &v) { o.api_key_env = v; }},
    {"--save", false, [](options &o, auto &, auto &v) { o.save_file = v; }},
    {"--save-secrets", true, [](options &o, auto &, auto &) { o.save_secrets = true; }},
    {"--no-save-secrets", true, [](options &o, auto &, auto &) { o.no_save_secrets = true; }},
    {"--ca-file", false, [](options &o, auto &n, auto &v) { o.io.ca_file = ca_file(n, v); }},
    {"--insecure", true, [](options &o, auto &, auto &) { o.io.insecure = true; }},
    {"--noproxy", false,
     [](options &o, auto &, auto &v) {
       o.io.noproxy_set = true;
       o.io.noproxy = v;
     }},
    {"--connect-timeout", false,
     [](options &o, auto &n, auto &v) { o.io.connect_timeout_ms = seconds_ms(n, v, 0.001); }},
    {"--timeout", false,
     [](options &o, auto &n, auto &v) { o.io.timeout_ms = seconds_ms(n, v, 0.001); }},
    {"--speed-limit", false,
     [](options &o, auto &n, auto &v) { o.io.speed_limit = whole_number(n, v, 1e9, "bytes/s"); }},
    {"--speed-time", false,
     [](options &o, auto &n, auto &v) {
       o.io.speed_time_s = whole_number(n, v, 86400, "seconds");
     }},
    {"--deadline", false,
     [](options &o, auto &n, auto &v) { o.io.deadline_ms = seconds_ms(n, v, 0); }},
    {"--max-time", false,
     [](options &o, auto &n, auto &v) { o.io.max_time_ms = seconds_ms(n, v, 0); }},
    {"--max-body", false, [](options &o, auto &n, auto &v) { o.io.max_body = byte_size(n, v); }},
    {"--follow-redirects", true, [](options &o, auto &, auto &) { o.io.follow_redirects = true; }},
    {"--retries", false, [](options &o, auto &n, auto &v) { o.io.retries = retries(n, v); }},
    {"--retry-delay", false,
     [](options &o, auto &n, auto &v) { o.io.retry_delay_ms = seconds_ms(n, v, 0); }},
    {"--retry-wait-max", false,
     [](options &o, auto &n, auto &v) { o.io.retry_wait_max_ms = seconds_ms(n, v, 0); }},
    {"--verbose", true, [](options &o, auto &, auto &) { o.verbose = true; }},
    {"--json", true, [](options &o, auto &, auto &) { o.json = true; }},
    {"--quiet", true, [](options &o, auto &, auto &) { o.quiet = true; }},
};

// Every option's name, for suggestions.
std::vector<std::string> option_names() {
  std::vector<std::string> names = {"--help"};
  for (const option_row &row : kOptionRows) names.emplace_back(row.name);
  return names;
}

const option_row *find_option(const std::string &name) {
  for (const option_row &row : kOptionRows)
    if (name == row.name) return &row;
  return nullptr;
}

options parse_args(int argc, char **argv) {
  options o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--") {
      for (i++; i < argc; i++) o.args.push_back(argv[i]);
      break;
    }
    if (a.size() < 2 || a[0] != '-' || a == "-") {
      o.args.push_back(a);
      continue;
    }
    std::string value;
    bool has_value = false;
    size_t eq = a.find('=');
    if (a.compare(0, 2, "--") == 0 && eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
      has_value = true;
    }
    if (a == "-h" || a == "--help") {
      fputs(usage_text().c_str(), stdout);
      exit(finish_output(kExitOk));
    }
    if (a == "--password" || a == "--api-key")
      usage_error(a + " is not accepted: a secret on the command line is visible to every user " +
                  "(ps); use " + a + "-env VAR");
    const option_row *row = find_option(a);
    if (!row) usage_error("unknown option " + a + did_you_mean(a, option_names()));
    if (row->flag && has_value) usage_error(a + " takes no value");
    if (!row->flag && !has_value) {
      if (i + 1 >= argc) usage_error(a + " needs a value");
      value = argv[++i];
    }
    row->set(o, a, value);
  }
  return o;
}

[[noreturn]] void cancelled_exit(const std::string &what) {
  say(std::string("cancelled (") + cancel_signal_name() + "): " + what);
  exit(cancel_exit_status());
}

std::string read_all(const std::string &file) {
  std::ostringstream s;
  if (file == "-") {
    s << std::cin.rdbuf();
  } else {
    std::ifstream in(file, std::ios::binary);
    if (!in) usage_error("cannot read settings file " + file + ": " + strerror(errno));
    s << in.rdbuf();
  }
  return s.str();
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

// What the settings file says, as far as the host needs to know.
struct file_facts {
  std::string user;
  bool has_secret = false;
};

file_facts check_settings_file(const std::string &file, const std::string &text) {
  file_facts f;
  yyjson_doc *d = yyjson_read(text.data(), text.size(), YYJSON_READ_NOFLAG);
  yyjson_val *root = d ? yyjson_doc_get_root(d) : nullptr;
  bool object = yyjson_is_obj(root);
  if (object) {
    f.has_secret = yyjson_obj_get(root, "Password") || yyjson_obj_get(root, "APIKey");
    for (const char *key : {"Password", "APIKey"}) {
      yyjson_val *v = yyjson_obj_get(root, key);
      if (yyjson_is_str(v)) secret_add(std::string(yyjson_get_str(v), yyjson_get_len(v)));
    }
    yyjson_val *u = yyjson_obj_get(root, "UserName");
    if (yyjson_is_str(u)) f.user = yyjson_get_str(u);
    for (const char *key : {"FullUrl", "ServerUrl", "HostName"}) {
      yyjson_val *v = yyjson_obj_get(root, key);
      if (yyjson_is_str(v))
        refuse_user_info(std::string("\"") + key + "\" in " + file, yyjson_get_str(v));
    }
  }
  yyjson_doc_free(d);
  if (!object) usage_error("settings file " + file + " is not a JSON object");
  return f;
}

// The password for `user`, asked for on the terminal.
std::string ask_password(const std::string &user, const std::string &server) {
  std::string pw;
  std::string where = server.empty() ? "" : " at " + server;
  switch (prompt_password("Password for " + user + where + ": ", &pw)) {
    case prompt_result::read:
      break;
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

// The settings document for the plug-in: the file's object with the values
// given by options in front. The plug-in takes the first of repeated keys,
// so the options win over the file.
std::string build_settings(const options &o) {
  std::string file_text;
  file_facts facts;
  if (!o.server.empty()) refuse_user_info("--server " + without_password(o.server), o.server);
  if (!o.settings_file.empty()) {
    file_text = read_all(o.settings_file);
    facts = check_settings_file(o.settings_file, file_text);
  } else if (o.server.empty()) {
    usage_error(
        "no settings: give --settings FILE, or --server URL with --user NAME or "
        "--api-key-env VAR");
  }

  std::vector<std::pair<std::string, std::string>> keys;
  if (o.settings_file.empty()) keys.emplace_back("RuntimeType", "EMBY");
  if (!o.server.empty()) keys.emplace_back("FullUrl", o.server);
  if (!o.user.empty()) keys.emplace_back("UserName", o.user);
  auto from_env = [](const std::string &var) {
    const char *v = getenv(var.c_str());
    if (!v) usage_error("environment variable " + var + " is not set");
    secret_add(v);
    return std::string(v);
  };
  if (!o.api_key_env.empty()) keys.emplace_back("APIKey", from_env(o.api_key_env));
  std::string user = o.user.empty() ? facts.user : o.user;
  if (!o.password_env.empty()) {
    keys.emplace_back("Password", from_env(o.password_env));
  } else if (!user.empty() && o.api_key_env.empty() && (!o.user.empty() || !facts.has_secret)) {
    // With --user the file's secret is not paired with that user (it
    // belongs to the file's own UserName): the password is asked for.
    std::string pw = ask_password(user, o.server);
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

// Whether a settings document carries the server's "ID", which validation
// adds: settings without one were never validated. Parsed in place in a
// copy that is wiped, as the document holds the secrets.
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

// The settings keys given by options, with the option that gave each.
std::vector<std::pair<std::string, std::string>> typed_keys(const options &o) {
  std::vector<std::pair<std::string, std::string>> keys;
  if (!o.server.empty()) keys.emplace_back("FullUrl", "--server");
  if (!o.user.empty()) keys.emplace_back("UserName", "--user");
  if (!o.password_env.empty()) keys.emplace_back("Password", "--password-env " + o.password_env);
  if (!o.api_key_env.empty()) keys.emplace_back("APIKey", "--api-key-env " + o.api_key_env);
  return keys;
}

// --- the validated settings ------------------------------------------------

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

// The settings a host keeps after a successful validation: "FullUrl" and
// "ID" as the plug-in answered them (the settings' own when it reported
// none, so "{}" as `validation` only drops keys), then the other members in their order (the first
// of repeated keys), without the server address keys that "FullUrl" replaces and, unless `secrets`,
// without "Password" and "APIKey".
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

// Whether `file` is a regular file holding a settings document with a
// "Password" or an "APIKey" (what --save-secrets writes). Read in a copy
// that is wiped.
bool holds_secret(const std::string &file) {
  struct stat st;
  const off_t kMax = 1 << 20;  // the largest settings document
  if (lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMax) return false;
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

// Writes `doc` to `file` with mode 0600: a private temporary file beside
// it, renamed over it once complete. A `file` that exists and is not a
// regular file is refused and left as it is: the rename would put a file
// in the place of a FIFO, a device or a symbolic link (/dev/stdout).
bool save_settings(const std::string &file, const std::string &doc, std::string *err) {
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

// An entry document for a stream request: JSON as given, a bare id wrapped.
std::string entry_document(const std::string &arg) {
  size_t first = arg.find_first_not_of(" \t\r\n");
  if (first != std::string::npos && (arg[first] == '{' || arg[first] == '"')) return arg;
  size_t last = arg.find_last_not_of(" \t\r\n");
  std::string id = first == std::string::npos ? "" : arg.substr(first, last - first + 1);
  return "{\"id\":" + json_quote(id) + "}";
}

// --- subcommands -----------------------------------------------------------

struct host {
  const plugin &p;
  const corvane_io *io;
  progress_line &progress;
  std::string settings;
  bool json;
  std::string save_file;
  bool save_secrets;
  bool no_save_secrets;
  tracing_io *trace;         // the transport behind `io`: its latest request and failure
  curl_io_options *io_opts;  // the transport's options: each command's end is set there
  // The settings keys that options gave (they win over the file's), with
  // the option as the user typed it: {"FullUrl", "--server"}, ...
  std::vector<std::pair<std::string, std::string>> typed_keys;
  bool cancel_reported = false;  // a cancellation has been said: the shell ends
  bool quit = false;             // a shell line ended the shell

  // validate [--save FILE]: the settings checked against the server; a
  // success is adopted, and saved to FILE (or --save's).
  int validate(const std::vector<std::string> &args) {
    std::string save = save_file;
    if (args.size() == 2 && args[0] == "--save") {
      save = args[1];
    } else if (!args.empty()) {
      return usage_problem("validate takes no argument but --save FILE");
    }
    return perform(op_kind::validate, "validate", save, [&](char *out, int cap) {
      return p.handler->validate(io, settings.c_str(), out, cap);
    });
  }

  // list [FOLDER_ID]: a folder, or the top level.
  int list(const std::vector<std::string> &args) {
    if (args.size() > 1) return usage_problem("list takes at most one folder id");
    std::string folder = args.empty() ? "" : args[0];
    std::string what = args.empty() ? "list (top level)" : "list " + folder;
    return perform(op_kind::list, what, "", [&](char *out, int cap) {
      return p.handler->list(io, settings.c_str(), folder.c_str(), out, cap);
    });
  }

  // stream ENTRY_OR_ID: the direct-stream URL of an entry.
  int stream(const std::vector<std::string> &args) {
    if (args.size() != 1) return usage_problem("stream takes one entry document or item id");
    std::string entry = entry_document(args[0]);
    return perform(op_kind::stream, "stream", "", [&](char *out, int cap) {
      return p.handler->stream_url(io, settings.c_str(), entry.c_str(), out, cap);
    });
  }

  // Not const: the subcommand table's handlers are members that may change
  // the host.
  // NOLINTNEXTLINE(readability-make-member-function-const)
  int forget(const std::vector<std::string> & /*args*/) {
    if (p.forget_tokens) p.forget_tokens();
    return kExitOk;
  }

  int end_shell(const std::vector<std::string> & /*args*/) {
    quit = true;
    return kExitOk;
  }

  // The shell's help and one shell line, defined after the subcommand table
  // that they read.
  int shell_help(const std::vector<std::string> &args);
  int shell_line(const std::string &line);

  // Runs one plug-in operation, `call(out, cap)`, shown as `what` on the
  // progress line; a validation's settings are saved to `save` (if any).
  // Returns its exit status.
  template <typename Call>
  int perform(op_kind kind, const std::string &what, const std::string &save, Call call) {
    trace->latest.clear();
    trace->failure = curl_io_failure::none;
    io_opts->command_end =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(io_opts->max_time_ms);
    progress.begin(what);
    plugin_result r = plugin_call(p, call);
    progress.clear();
    if (g_cancel_signal) return cancelled();
    mask_or_learn(kind, r);
    r.rc = shown_status(r.rc);
    // Settings that could not be saved still show what validation found.
    bool saved = r.rc != LVRCH_OK || kind != op_kind::validate || adopt(r.json, save);
    if (r.rc == LVRCH_E_CONFIG) r.error = in_option_terms(r.error);
    const answer_facts &facts = progress.answers();
    if (r.rc != LVRCH_OK && facts.last_html) r.error = html_named(r.rc, r.error);
    bool done = print_result(stdout, kind, r, json, &g_cancel_signal);
    if (r.rc != LVRCH_OK && kind != op_kind::validate) suggest_validate(facts);
    // An answer that could not be shown with LVRCH_OK is the plug-in's fault.
    int status = done ? kExitOk : r.rc == LVRCH_OK ? kExitFailed : exit_status_for(r.rc);
    bool written = stdout_ok();
    if (g_cancel_signal) return cancelled(true);
    if ((!written || !saved) && status == kExitOk) return kExitWrite;
    return status;
  }

  // The status that a failure is shown and classed by: the plug-in's,
  // except for an answer that the transport itself refused as wrong (larger
  // than --max-body, no HTTP to be read), which the plug-in sees as a failed
  // exchange (LVRCH_E_NETWORK) and the host counts as the server answering
  // something wrong (LVRCH_E_PROTOCOL).
  int shown_status(int rc) const {
    bool wrong_answer =
        trace->failure == curl_io_failure::too_big || trace->failure == curl_io_failure::not_http;
    return rc == LVRCH_E_NETWORK && wrong_answer ? LVRCH_E_PROTOCOL : rc;
  }

  // A failure message whose answer was an HTML page, saying so: the page's
  // first line quoted by the plug-in ("answered HTTP 502: <!DOCTYPE html>")
  // gives way to "an HTML page"; a wrong answer says it was one.
  static std::string html_named(int rc, const std::string &message) {
    static const char kNotJson[] = "something that is not a JSON object";
    size_t at = message.find(kNotJson);
    if (at != std::string::npos)
      return message.substr(0, at) + "an HTML page, not a JSON object" +
             message.substr(at + sizeof kNotJson - 1);
    size_t status = message.find("answered HTTP ");
    size_t page = status == std::string::npos ? status : message.find(": <", status);
    if (page != std::string::npos) return message.substr(0, page) + ": an HTML page";
    return rc == LVRCH_E_PROTOCOL ? message + " (the answer was an HTML page)" : message;
  }

  // After a failed log-in or listing on which the server answered nothing
  // but 404, with settings that were never validated (they carry no ID):
  // the server most likely answers under "/emby", which validate finds.
  void suggest_validate(const answer_facts &facts) const {
    if (facts.last_status != 404 || facts.successes > 0 || has_server_id(settings)) return;
    say("hint: these settings were never validated and the server answered 404; it may "
        "answer under \"/emby\": run validate (with --save FILE to keep the address it "
        "finds)");
  }

  // A settings message of the plug-in, which names settings keys, in the
  // terms the user typed: "FullUrl has no host" becomes "--server has no
  // host" when --server gave FullUrl.
  std::string in_option_terms(const std::string &message) const {
    for (const auto &[key, option] : typed_keys) {
      if (message.compare(0, key.size(), key) == 0 && message.size() > key.size() &&
          message[key.size()] == ' ')
        return option + message.substr(key.size());
    }
    return message;
  }

  // A cancelled operation, in one line: what it had done and the request
  // it was at (no result), or that its result was being written; its exit
  // status.
  int cancelled(bool writing = false) {
    std::string done = progress.summary();
    std::string line = std::string("cancelled (") + cancel_signal_name() + "): " + progress.what();
    if (writing) {
      line += " while writing its result";
    } else {
      line += (done.empty() ? "" : " after " + done) +
              (trace->latest.empty() ? "" : ", during " + trace->latest);
    }
    say(line);
    cancel_reported = true;
    return cancel_exit_status();
  }

  // A failure's message and error envelope lose every secret the host
  // knows of; a stream's token is remembered for the lines after it.
  static void mask_or_learn(op_kind kind, plugin_result &r) {
    if (r.rc != LVRCH_OK) {
      r.error = mask_secrets(r.error);
      r.json = masked_envelope(r.json);
    } else if (kind == op_kind::stream) {
      yyjson_doc *d = yyjson_read(r.json.data(), r.json.size(), YYJSON_READ_NOFLAG);
      yyjson_val *headers = yyjson_obj_get(yyjson_doc_get_root(d), "headers");
      yyjson_val *token = yyjson_obj_get(headers, "X-Emby-Token");
      if (yyjson_is_str(token))
        secret_add(std::string(yyjson_get_str(token), yyjson_get_len(token)));
      yyjson_doc_free(d);
    }
  }

  // The error envelope {"error":MESSAGE} made anew from its message once
  // masked. Masking the envelope's text would meet the message escaped once
  // more than the server wrote it (a password echoed as \" shows as \\\"),
  // and a secret cut off at the message's end is no longer at the text's
  // end; what is built here is JSON whatever the secrets are.
  static std::string masked_envelope(const std::string &envelope) {
    if (envelope.empty()) return envelope;
    yyjson_doc *d = yyjson_read(envelope.data(), envelope.size(), YYJSON_READ_NOFLAG);
    yyjson_val *error = yyjson_obj_get(yyjson_doc_get_root(d), "error");
    std::string message = yyjson_is_str(error)
                              ? std::string(yyjson_get_str(error), yyjson_get_len(error))
                              : envelope;  // not the plug-in's envelope: all of it is the message
    yyjson_doc_free(d);
    return "{\"error\":" + json_quote(mask_secrets(message)) + "}";
  }

  // After a successful validation: later commands use the validated
  // settings, and `file` (if any) receives them.
  bool adopt(const std::string &validation, const std::string &file) {
    std::string doc = validated_settings(settings, validation, true);
    wipe_secret(settings);
    settings = doc;
    wipe_secret(doc);
    if (file.empty()) return true;
    // A file that held a secret keeps one: re-validating a settings file in
    // place must not leave it asking for the password it had.
    bool kept = !save_secrets && !no_save_secrets && holds_secret(file);
    bool secrets = save_secrets || kept;
    std::string saved = secrets ? settings : validated_settings(settings, "{}", false);
    std::string err;
    bool ok = save_settings(file, saved, &err);
    wipe_secret(saved);
    if (!ok) {
      say("cannot save the settings to " + file + ": " + err);
      return false;
    }
    say("saved the validated settings to " + file +
        (kept      ? " (with secrets, as the file held them, mode 0600; --no-save-secrets "
                     "leaves them out)"
         : secrets ? " (with secrets, mode 0600)"
                   : " (mode 0600, no secrets: give --password-env VAR or --api-key-env VAR "
                     "with --settings)"));
    return true;
  }

  // shell: one command per line, all in this process, so the plug-in's
  // token cache carries over from one command to the next as in a host
  // that stays running. A bad line or a failed command is reported and the
  // shell goes on; its exit status is the first failure's. Output that
  // cannot be written, or a cancellation, ends it. Words after "shell" are
  // ignored.
  int shell(const std::vector<std::string> & /*args*/) {
    int first_failure = kExitOk;
    std::string line;
    while (!quit && !g_cancel_signal && std::getline(std::cin, line)) {
      int rc = shell_line(line);
      if (cancel_reported) return rc;
      if (!stdout_ok()) {
        if (g_cancel_signal) cancelled_exit("shell");
        return kExitWrite;
      }
      if (first_failure == kExitOk) first_failure = rc;
    }
    if (g_cancel_signal) cancelled_exit("shell");
    return first_failure;
  }
};

// Loads the plug-in given by --plugin (or found beside the host); false
// after saying why on stderr.
bool load_plugin(const options &o, plugin *p) {
  std::string err;
  if (plugin_load(o.plugin_path, p, &err)) return true;
  say("cannot load the plug-in: " + err);
  return false;
}

int print_version(const options &o) {
  printf("lvemby-host %s\n", LVEMBY_HOST_VERSION);
  plugin p;
  if (!load_plugin(o, &p)) return kExitSetup;
  printf("plug-in %s %s (%s)\n", LVEMBY_PLUGIN_FILE, p.version ? p.version() : "(unknown)",
         p.path.c_str());
  return kExitOk;
}

// The options that go only with others, checked for subcommand `name`.
void check_options(const options &o, const std::string &name) {
  if (!o.save_file.empty() && name != "validate") usage_error("--save goes with validate");
  if (o.save_secrets && o.save_file.empty()) usage_error("--save-secrets goes with --save FILE");
  if (o.no_save_secrets && o.save_file.empty())
    usage_error("--no-save-secrets goes with --save FILE");
  if (o.save_secrets && o.no_save_secrets)
    usage_error("--save-secrets and --no-save-secrets contradict each other");
}

// The command-line handlers of the subcommands that run without settings
// (see subcommand::start).

int print_usage(options & /*o*/, const std::vector<std::string> & /*args*/) {
  fputs(usage_text().c_str(), stdout);  // help TOPIC too: the one page has it all
  return kExitOk;
}

int start_version(options &o, const std::vector<std::string> &args) {
  if (!args.empty()) usage_error("version takes no argument");
  return print_version(o);
}

int start_demo(options &o, const std::vector<std::string> &args) {
  if (!args.empty() || !o.settings_file.empty() || !o.server.empty() || !o.user.empty())
    usage_error("demo runs on the scripted fake transport and takes no settings");
  check_options(o, "demo");
  plugin p;
  if (!load_plugin(o, &p)) return kExitSetup;
  return run_demo(p, stdout, o.json);
}

// --- the subcommand table --------------------------------------------------

// How a shell line hands a command the words after its name.
enum class shell_args {
  absent,  // not a shell command
  none,    // the words are ignored
  words,   // each word is an argument
  rest,    // the rest of the line as it stands is one argument (an entry document has spaces)
};

// subcommand::flags.
enum : unsigned {
  kOnCommandLine = 1,  // a subcommand of the command line
  kTakesOptions = 2,   // its usage line shows [OPTIONS] (help and version take none)
  kSharesLine = 4,     // named on the line of the row before it in the same place (help,
                       // version; quit, exit) and left out of one-line lists
};

// One subcommand of the command line or command of the shell (or both).
// Usage, the shell's help and hint, "did you mean" and dispatch read it.
struct subcommand {
  const char *name;
  const char *args;        // as the usage lines and the shell's help give them
  const char *hint_args;   // as the hint after an unknown shell line gives them;
                           // nullptr: `args` without its options
  const char *help;        // under "Subcommands:", its lines split by \n
  const char *shell_note;  // after it under "Shell commands"
  unsigned flags;
  shell_args shell;
  // On the command line: runs it without settings; nullptr: it is `op` in a
  // host with the settings, once the options are checked.
  int (*start)(options &o, const std::vector<std::string> &args);
  // In a host: from a shell line, or from the command line without `start`.
  int (host::*op)(const std::vector<std::string> &args);
};

// The first row is what runs without a subcommand.
const subcommand kSubcommands[] = {
    {"demo", "", nullptr, "the plug-in on its scripted fake transport (no server)", "",
     kOnCommandLine | kTakesOptions, shell_args::absent, start_demo, nullptr},
    {"validate", "[--save FILE]", nullptr,
     "check the settings against the server; prints FullUrl\n"
     "(the address to use from now on) and the server's ID",
     "a success makes later commands use the validated settings", kOnCommandLine | kTakesOptions,
     shell_args::words, nullptr, &host::validate},
    {"list", "[FOLDER_ID]", "[ID]", "list a folder, or the top level", "",
     kOnCommandLine | kTakesOptions, shell_args::words, nullptr, &host::list},
    {"stream", "ENTRY_OR_ID", "ENTRY",
     "resolve the direct-stream URL of an entry document\n"
     "({\"id\":\"123\"}) or a bare item id",
     "", kOnCommandLine | kTakesOptions, shell_args::rest, nullptr, &host::stream},
    {"shell", "", nullptr, "run commands from standard input in one process", "",
     kOnCommandLine | kTakesOptions, shell_args::absent, nullptr, &host::shell},
    {"forget", "", nullptr, "", "(drop cached log-ins)", 0, shell_args::none, nullptr,
     &host::forget},
    {"help", "", nullptr, "this text; the host's and the plug-in's versions", "", kOnCommandLine,
     shell_args::none, print_usage, &host::shell_help},
    {"version", "", nullptr, "", "", kOnCommandLine | kSharesLine, shell_args::absent,
     start_version, nullptr},
    {"quit", "", nullptr, "", "", 0, shell_args::none, nullptr, &host::end_shell},
    {"exit", "", nullptr, "", "", kSharesLine, shell_args::none, nullptr, &host::end_shell},
};

// The width of the usage page's first column, and of the shell commands'
// columns.
const size_t kColumn = 25;

bool offered(const subcommand &s, bool in_shell) {
  return in_shell ? s.shell != shell_args::absent : (s.flags & kOnCommandLine) != 0;
}

// The row named `name` in the shell (`in_shell`) or on the command line, or
// nullptr.
const subcommand *find_subcommand(const std::string &name, bool in_shell) {
  for (const subcommand &s : kSubcommands)
    if (offered(s, in_shell) && name == s.name) return &s;
  return nullptr;
}

// Every name of one place, for suggestions.
std::vector<std::string> subcommand_names(bool in_shell) {
  std::vector<std::string> names;
  for (const subcommand &s : kSubcommands)
    if (offered(s, in_shell)) names.emplace_back(s.name);
  return names;
}

// The rows of one place, in the groups that share a line.
std::vector<std::vector<const subcommand *>> line_groups(bool in_shell) {
  std::vector<std::vector<const subcommand *>> groups;
  for (const subcommand &s : kSubcommands) {
    if (!offered(s, in_shell)) continue;
    if (groups.empty() || !(s.flags & kSharesLine)) groups.emplace_back();
    groups.back().push_back(&s);
  }
  return groups;
}

std::string with_args(const char *name, const std::string &args) {
  return args.empty() ? name : name + (" " + args);
}

// `args` without its options ("[--save FILE]"), which the usage page
// describes under the options.
std::string without_options(std::string args) {
  for (size_t at; (at = args.find("[--")) != std::string::npos;) {
    size_t end = args.find(']', at);
    end = end == std::string::npos ? args.size() : end + 1;
    if (end < args.size() && args[end] == ' ') end++;
    args.erase(at, end - at);
  }
  while (!args.empty() && args.back() == ' ') args.pop_back();
  return args;
}

// `left` padded to `width` with at least one space.
std::string padded(std::string left, size_t width) {
  left.append(left.size() < width ? width - left.size() : 1, ' ');
  return left;
}

// The "usage:" lines, one for each group of the command line.
std::string usage_lines() {
  std::string t;
  for (const auto &group : line_groups(false)) {
    t += t.empty() ? "usage: lvemby-host " : "       lvemby-host ";
    if (group[0]->flags & kTakesOptions) t += "[OPTIONS] ";
    for (const subcommand *s : group) {
      std::string form = with_args(s->name, s->args);
      if (s != group[0]) t += " | ";
      t += s == &kSubcommands[0] ? "[" + form + "]" : form;
    }
    t += "\n";
  }
  return t;
}

// The "Subcommands:" lines: names and positional arguments in the first
// column, then the help, its later lines indented to it.
std::string subcommand_lines() {
  std::string t;
  for (const auto &group : line_groups(false)) {
    std::string names;
    for (const subcommand *s : group)
      names += (names.empty() ? "" : ", ") + with_args(s->name, without_options(s->args));
    t += padded("  " + names, kColumn);
    for (const char *c = group[0]->help; *c; c++)
      t += *c == '\n' ? "\n" + std::string(kColumn, ' ') : std::string(1, *c);
    t += "\n";
  }
  return t;
}

// The shell's commands under "Shell commands", in three columns of kColumn,
// a long command taking the columns that it reaches into.
std::string shell_command_lines() {
  const std::string kIndent = "  ";
  std::string t, line = kIndent;
  for (const auto &group : line_groups(true)) {
    std::string cell;
    for (const subcommand *s : group)
      cell += (cell.empty() ? "" : ", ") + with_args(s->name, s->args);
    if (*group[0]->shell_note) cell += std::string(" ") + group[0]->shell_note;
    size_t column = (line.size() + kColumn) / kColumn * kColumn;  // the next one, a space after
    if (line != kIndent && column >= 3 * kColumn) {
      t += line + "\n";
      line = kIndent;
    }
    if (line != kIndent) line = padded(line, column);
    line += cell;
  }
  return t + line + "\n";
}

// The --help text. The Settings heading names the subcommands that run with
// the settings.
std::string usage_text() {
  std::string names;
  for (const subcommand &s : kSubcommands)
    if ((s.flags & kOnCommandLine) && !s.start)
      names += (names.empty() ? "" : ", ") + std::string(s.name);
  return usage_lines() + "\nSubcommands:\n" + subcommand_lines() +
         "\nShell commands, one a line (# starts a comment):\n" + shell_command_lines() +
         "\nSettings (for " + names + "):\n" + kOptionsHelp;
}

// The shell's commands in one line, the first of each group as `form`
// gives it.
std::string shell_commands(std::string (*form)(const subcommand &)) {
  std::string t;
  for (const auto &group : line_groups(true)) t += (t.empty() ? "" : ", ") + form(*group[0]);
  return t;
}

int host::shell_help(const std::vector<std::string> & /*args*/) {
  std::string line =
      "commands: " + shell_commands([](const subcommand &s) { return with_args(s.name, s.args); }) +
      "\n";
  fputs(line.c_str(), stdout);
  return kExitOk;
}

// One shell line; its exit status (kExitOk for comments and blank lines).
int host::shell_line(const std::string &line) {
  std::istringstream words(line);
  std::string name;
  if (!(words >> name) || name[0] == '#') return kExitOk;
  const subcommand *s = find_subcommand(name, true);
  if (!s) {
    std::string hint = shell_commands([](const subcommand &c) {
      return with_args(c.name, c.hint_args ? c.hint_args : without_options(c.args));
    });
    return usage_problem("unknown shell command " + name +
                         did_you_mean(name, subcommand_names(true)) + " (" + hint + ")");
  }
  std::vector<std::string> args;
  std::string word;
  if (s->shell == shell_args::rest) {
    std::getline(words, word);
    args.push_back(word);
  } else if (s->shell == shell_args::words) {
    while (words >> word) args.push_back(word);
  }
  return (this->*s->op)(args);
}

// A subcommand that runs in a host with the settings: the options checked,
// the plug-in and libcurl set up, the settings built.
int run_with_settings(options &o, const subcommand &sc, const std::vector<std::string> &args) {
  check_options(o, sc.name);
  plugin p;
  if (!load_plugin(o, &p)) return kExitSetup;

  cancel_on_signals();  // from here on Ctrl-C winds the host down itself
  std::string settings = build_settings(o);
  if (o.io.insecure) say("warning: --insecure: TLS certificates are not verified");
  std::string err;
  if (!curl_io_init(&err)) {
    say(err);
    return kExitSetup;
  }
  progress_line progress(!o.quiet && isatty(STDERR_FILENO));
  o.io.cancel = &g_cancel_signal;
  o.io.note = tracing_io_note;
  o.io.note_ctx = &progress;
  tracing_io traced{curl_io_table(&o.io), p.redact, o.verbose, &progress, "",
                    curl_io_failure::none};
  corvane_io io = tracing_io_table(&traced);

  host hst{p,       &io,         progress,       settings,
           o.json,  o.save_file, o.save_secrets, o.no_save_secrets,
           &traced, &o.io,       typed_keys(o)};
  wipe_secret(settings);
  int rc = (hst.*sc.op)(args);
  wipe_secret(hst.settings);
  curl_io_thread_cleanup();
  return rc;
}

// The host's work, from the command line to the exit status; the output is
// flushed and checked after it.
int run_host(int argc, char **argv) {
  options o = parse_args(argc, argv);
  if (o.version) return print_version(o);
  std::string name = o.args.empty() ? kSubcommands[0].name : o.args[0];
  std::vector<std::string> args(o.args.begin() + (o.args.empty() ? 0 : 1), o.args.end());
  const subcommand *sc = find_subcommand(name, false);
  if (!sc) usage_error("unknown subcommand " + name + did_you_mean(name, subcommand_names(false)));
  return sc->start ? sc->start(o, args) : run_with_settings(o, *sc, args);
}

// Opens /dev/null on each of the standard streams that the host was
// started with closed, as many tools do: otherwise the first file the host
// opens (libcurl's socketpair, the --save temporary file) takes its number
// and receives what was meant for it. Standard output is opened read-only,
// so that writing the result fails (EBADF) and is reported as the write
// error it is; a closed standard input reads as empty.
void open_closed_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null = open("/dev/null", fd == STDERR_FILENO ? O_WRONLY : O_RDONLY);
    if (null >= 0 && null != fd) {  // the lower numbers are open: not expected
      dup2(null, fd);
      close(null);
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  open_closed_streams();
  signal(SIGPIPE, SIG_IGN);  // a closed pipe shows as EPIPE: see end_by_sigpipe
  return finish_output(run_host(argc, argv));
}
