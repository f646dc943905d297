// host_options.cpp - the example host's command line (see host_options.h).
#include "host_options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host_ca.h"
#include "host_exit.h"
#include "host_output.h"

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

namespace {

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

// A time in milliseconds, from 0 to a day. Any value above 0 is at least
// 1 ms: 0 means "none" where `zero_allowed` (a limit of 0.0004 s must not
// round to no limit at all) and is refused elsewhere.
long seconds_ms(const std::string &opt, const std::string &v, bool zero_allowed) {
  double s = number(opt, v, 0, 86400, "seconds");
  if (s > 0) return std::max(1L, std::lround(s * 1000.0));
  if (!zero_allowed) usage_error(opt + " wants a number of seconds above 0, not '" + v + "'");
  return 0;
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
    {"--save", false,
     [](options &o, auto &, auto &v) {
       if (!save_name_problem(v).empty()) usage_error(save_name_problem(v));
       o.save_file = v;
     }},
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
     [](options &o, auto &n, auto &v) { o.io.connect_timeout_ms = seconds_ms(n, v, false); }},
    {"--timeout", false,
     [](options &o, auto &n, auto &v) { o.io.timeout_ms = seconds_ms(n, v, false); }},
    {"--speed-limit", false,
     [](options &o, auto &n, auto &v) { o.io.speed_limit = whole_number(n, v, 1e9, "bytes/s"); }},
    {"--speed-time", false,
     [](options &o, auto &n, auto &v) {
       o.io.speed_time_s = whole_number(n, v, 86400, "seconds");
     }},
    {"--deadline", false,
     [](options &o, auto &n, auto &v) { o.io.deadline_ms = seconds_ms(n, v, true); }},
    {"--max-time", false,
     [](options &o, auto &n, auto &v) { o.io.max_time_ms = seconds_ms(n, v, true); }},
    {"--max-body", false, [](options &o, auto &n, auto &v) { o.io.max_body = byte_size(n, v); }},
    {"--follow-redirects", true, [](options &o, auto &, auto &) { o.io.follow_redirects = true; }},
    {"--retries", false, [](options &o, auto &n, auto &v) { o.io.retries = retries(n, v); }},
    {"--retry-delay", false,
     [](options &o, auto &n, auto &v) { o.io.retry_delay_ms = seconds_ms(n, v, true); }},
    {"--retry-wait-max", false,
     [](options &o, auto &n, auto &v) { o.io.retry_wait_max_ms = seconds_ms(n, v, true); }},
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

}  // namespace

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

std::string save_name_problem(const std::string &name) {
  return name.empty() ? "--save needs a file name, not an empty one" : "";
}

int usage_problem(const std::string &what) {
  say(what);
  fputs("(see lvemby-host --help)\n", stderr);
  return kExitUsage;
}

[[noreturn]] void usage_error(const std::string &what) { exit(usage_problem(what)); }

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
      o.help = true;
      return o;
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

void check_options(const options &o, const std::string &name) {
  if (o.settings_file == "-" && name == "shell")
    usage_error("--settings - and shell both read standard input: give the settings in a file");
  if (!o.save_file.empty() && name != "validate") usage_error("--save goes with validate");
  if (o.save_secrets && o.save_file.empty()) usage_error("--save-secrets goes with --save FILE");
  if (o.no_save_secrets && o.save_file.empty())
    usage_error("--no-save-secrets goes with --save FILE");
  if (o.save_secrets && o.no_save_secrets)
    usage_error("--save-secrets and --no-save-secrets contradict each other");
}
