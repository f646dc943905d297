// lvemby-host - an example host for the EMBY plug-in.
//
// It loads libcorvane-lumiview-emby-client.so with dlopen, takes the handler
// table from lvrch_get and hands it a libcurl transport, exactly as a media
// player host would. See tools/README.md for the options and subcommands.
#include <termios.h>
#include <unistd.h>
#include <yyjson.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "curl_io.h"
#include "demo_library.h"
#include "host_output.h"
#include "plugin.h"

namespace {

// Exit codes.
const int kExitFailed = 1;  // the plug-in reported a failure
const int kExitUsage = 2;   // bad command line or settings input
const int kExitSetup = 3;   // the plug-in or libcurl could not be set up

const char kUsage[] =
    "usage: lvemby-host [OPTIONS] [demo]\n"
    "       lvemby-host [OPTIONS] validate\n"
    "       lvemby-host [OPTIONS] list [FOLDER_ID]\n"
    "       lvemby-host [OPTIONS] stream ENTRY_OR_ID\n"
    "       lvemby-host [OPTIONS] shell            (commands from standard input)\n"
    "\n"
    "Settings (for validate, list, stream, shell):\n"
    "  --settings FILE        settings JSON document (\"-\" reads standard input)\n"
    "  --server URL           server URL (FullUrl)\n"
    "  --user NAME            user name to log in as (UserName)\n"
    "  --password-env VAR     take the password from environment variable VAR\n"
    "  --api-key-env VAR      take an API key from environment variable VAR\n"
    "                         (with --user and neither of these, the password is\n"
    "                         asked for on the terminal, without echo)\n"
    "Transport:\n"
    "  --ca-file FILE         CA certificates to verify the server against\n"
    "  --insecure             do not verify TLS certificates (warns)\n"
    "  --connect-timeout SEC  connection set-up limit (default 10)\n"
    "  --timeout SEC          limit for each whole request (default 120)\n"
    "  --follow-redirects     follow HTTP redirects (off by default; a POST stays a POST)\n"
    "  --verbose              print every request (secrets masked) on stderr\n"
    "Output and plug-in:\n"
    "  --json                 print the plug-in's JSON documents as they are\n"
    "  --plugin PATH          the plug-in to load (default: next to this program,\n"
    "                         then ../lib, then the dynamic linker's search)\n"
    "  -h, --help             this text\n";

// Holds what parse_args collects. An empty string counts as not given, and build_settings uses
// that to choose which keys to write. password_env and api_key_env hold the names of environment
// variables, not the secrets. main makes io the ctx of the libcurl table, so this object has to
// outlive the last request and stay unchanged once the table exists.
struct options {
  std::string plugin_path;
  std::string settings_file;
  std::string server, user, password_env, api_key_env;
  bool json = false;
  bool verbose = false;
  curl_io_options io;
  std::vector<std::string> args;  // subcommand and its arguments
};

// Being noreturn, it lets callers leave values unset on their error paths: the last branch of
// host::run never sets kind, yet print_result cannot be reached from there.
[[noreturn]] void usage_error(const std::string &what) {
  fprintf(stderr, "lvemby-host: %s\n(see lvemby-host --help)\n", what.c_str());
  exit(kExitUsage);
}

// Fractions are allowed and the result is rounded to the nearest millisecond: 2.5 gives 2500, and
// 0.0126 gives 12.6 + 0.5 = 13.1, cut to 13.
long seconds_ms(const std::string &opt, const std::string &v) {
  char *end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old value would
  // make a good number look bad.
  errno = 0;
  // end is left at the first character that is not part of the number, so "10s" is refused at the
  // "s". Testing !(s > 0) rather than s <= 0 also refuses NaN, for which both comparisons are
  // false.
  double s = strtod(v.c_str(), &end);
  if (v.empty() || *end || errno || !(s > 0) || s > 86400)
    usage_error(opt + " wants a number of seconds (up to 86400), not '" + v + "'");
  return static_cast<long>(s * 1000.0 + 0.5);
}

// Options and operands may be mixed: "list --json 42" leaves args as list, 42. When an option that
// takes a value is repeated, the last one counts. Errors and --help end the process from in here.
options parse_args(int argc, char **argv) {
  options o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // What follows "--" is taken as operands unchecked, which is how to pass an id that starts
    // with a dash.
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
    // Only the first "=" separates name and value, so --user=a=b gives the name "a=b".
    size_t eq = a.find('=');
    if (a.compare(0, 2, "--") == 0 && eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
      has_value = true;
    }
    // Advances i past the word it takes, so the loop does not read the value again as an option.
    // The word is taken even if it starts with a dash, which is what makes "--settings -" work.
    auto take = [&]() -> std::string {
      if (has_value) return value;
      if (i + 1 >= argc) usage_error(a + " needs a value");
      return argv[++i];
    };
    auto flag = [&]() {
      if (has_value) usage_error(a + " takes no value");
    };
    if (a == "-h" || a == "--help") {
      fputs(kUsage, stdout);
      exit(0);
    } else if (a == "--plugin") {
      o.plugin_path = take();
    } else if (a == "--settings") {
      o.settings_file = take();
    } else if (a == "--server") {
      o.server = take();
    } else if (a == "--user") {
      o.user = take();
    } else if (a == "--password-env") {
      o.password_env = take();
    } else if (a == "--api-key-env") {
      o.api_key_env = take();
    } else if (a == "--password" || a == "--api-key") {
      // a was cut at the "=" above, so a secret given as --password=VALUE is not repeated in the
      // message.
      usage_error(a + " is not accepted: a secret on the command line is visible to every "
                      "user (ps); use " + a + "-env VAR");
    } else if (a == "--ca-file") {
      o.io.ca_file = take();
    } else if (a == "--insecure") {
      flag();
      o.io.insecure = true;
    } else if (a == "--connect-timeout") {
      o.io.connect_timeout_ms = seconds_ms(a, take());
    } else if (a == "--timeout") {
      o.io.timeout_ms = seconds_ms(a, take());
    } else if (a == "--follow-redirects") {
      flag();
      o.io.follow_redirects = true;
    } else if (a == "--verbose") {
      flag();
      o.verbose = true;
    } else if (a == "--json") {
      flag();
      o.json = true;
    } else {
      usage_error("unknown option " + a);
    }
  }
  return o;
}

// The writes go through a volatile pointer because the compiler could otherwise drop them as
// stores to memory that is not read again.
void wipe(std::string &s) {
  volatile char *p = &s[0];
  for (size_t i = 0; i < s.size(); i++) p[i] = 0;
  s.clear();
}

// Reads a password from the terminal without echo. False when there is no
// terminal to ask on.
bool prompt_password(const std::string &prompt, std::string *out) {
  // Standard input must be a terminal even though the password is read from /dev/tty. A scripted
  // run fed from a pipe or file therefore gets false instead of waiting for someone to type.
  if (!isatty(STDIN_FILENO)) return false;
  FILE *tty = fopen("/dev/tty", "r+");
  if (!tty) return false;
  int fd = fileno(tty);
  termios old{};
  bool restore = tcgetattr(fd, &old) == 0;
  if (restore) {
    // The change is made on a copy so that old can be put back exactly. ECHONL still shows the
    // newline, so later output starts on a fresh line after Enter. TCSAFLUSH discards anything
    // typed before the prompt.
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  fputs(prompt.c_str(), tty);
  // C requires a flush between writing to and reading from the same stream. It also makes the
  // prompt appear, as it has no newline of its own.
  fflush(tty);
  // End of input finishes the line just as Enter does, so the result can be empty while the
  // function still returns true.
  std::string line;
  int c;
  while ((c = fgetc(tty)) != EOF && c != '\n') line += static_cast<char>(c);
  if (restore) tcsetattr(fd, TCSAFLUSH, &old);
  fclose(tty);
  *out = line;
  wipe(line);
  return true;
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

// The settings document for the plug-in: the file's object with the values
// given by options in front. The plug-in takes the first of repeated keys,
// so the options win over the file.
std::string build_settings(const options &o) {
  std::string file_text;
  bool file_has_secret = false;
  if (!o.settings_file.empty()) {
    file_text = read_all(o.settings_file);
    // Parsed only to check the root and look for secrets; the text itself is spliced into the
    // result further down. A syntax error gives a null document, which ends up in the "not a JSON
    // object" error.
    yyjson_doc *d = yyjson_read(file_text.data(), file_text.size(), YYJSON_READ_NOFLAG);
    yyjson_val *root = d ? yyjson_doc_get_root(d) : nullptr;
    bool object = yyjson_is_obj(root);
    // The presence of either key counts, whatever its value, and suppresses the password prompt.
    // This has to be worked out before yyjson_doc_free, because root points into the document.
    file_has_secret = object && (yyjson_obj_get(root, "Password") ||
                                 yyjson_obj_get(root, "APIKey"));
    yyjson_doc_free(d);
    if (!object) usage_error("settings file " + o.settings_file + " is not a JSON object");
  } else if (o.server.empty()) {
    usage_error("no settings: give --settings FILE, or --server URL with --user NAME or "
                "--api-key-env VAR");
  }

  std::vector<std::pair<std::string, std::string>> keys;
  // With a settings file, RuntimeType comes from the file alone.
  if (o.settings_file.empty()) keys.emplace_back("RuntimeType", "EMBY");
  if (!o.server.empty()) keys.emplace_back("FullUrl", o.server);
  if (!o.user.empty()) keys.emplace_back("UserName", o.user);
  auto from_env = [](const std::string &var) {
    const char *v = getenv(var.c_str());
    if (!v) usage_error("environment variable " + var + " is not set");
    return std::string(v);
  };
  if (!o.api_key_env.empty()) keys.emplace_back("APIKey", from_env(o.api_key_env));
  // A password variable and an API key variable may both be given, and each adds its key. The
  // prompt is the last resort: it needs a user name and no secret from the options or the file. If
  // there is no terminal to ask on, the document is built without a Password.
  if (!o.password_env.empty()) {
    keys.emplace_back("Password", from_env(o.password_env));
  } else if (!o.user.empty() && o.api_key_env.empty() && !file_has_secret) {
    std::string pw;
    std::string where = o.server.empty() ? "" : " at " + o.server;
    if (prompt_password("Password for " + o.user + where + ": ", &pw))
      keys.emplace_back("Password", pw);
    wipe(pw);
  }

  std::string s = "{";
  for (size_t i = 0; i < keys.size(); i++) {
    if (i) s += ",";
    s += json_quote(keys[i].first) + ":" + json_quote(keys[i].second);
    wipe(keys[i].second);
  }
  // Empty here means no file was given, since an empty file has already failed the object check.
  if (file_text.empty()) return s + "}";
  // The text is known to be one JSON object, so the first brace is the root's. With UserName "bob"
  // as the only key, {"FullUrl":"x"} becomes {"UserName":"bob","FullUrl":"x"}, closed by the
  // file's own brace.
  size_t open = file_text.find('{');
  size_t next = file_text.find_first_not_of(" \t\r\n", open + 1);
  // The comma belongs only between two non-empty parts. Joining a key to {} with one would give
  // {"UserName":"bob",}, which is not valid JSON.
  bool empty_object = next != std::string::npos && file_text[next] == '}';
  if (!keys.empty() && !empty_object) s += ",";
  s += file_text.substr(open + 1);
  wipe(file_text);
  return s;
}

// An entry document for a stream request: JSON as given, a bare id wrapped.
std::string entry_document(const std::string &arg) {
  // The first non-blank character decides. A brace or a quote passes the argument on without
  // parsing it; otherwise the blanks around the id are trimmed, so " 42" becomes {"id":"42"}. The
  // shell depends on this, as it passes the blank after "stream" along.
  size_t first = arg.find_first_not_of(" \t\r\n");
  if (first != std::string::npos && (arg[first] == '{' || arg[first] == '"')) return arg;
  size_t last = arg.find_last_not_of(" \t\r\n");
  std::string id = first == std::string::npos ? "" : arg.substr(first, last - first + 1);
  return "{\"id\":" + json_quote(id) + "}";
}

// --verbose: a transport that reports each request around the real one.
struct trace_ctx {
  corvane_io inner;
  const plugin *p;
};

// Runs after the request has finished, so one line can show both the request and its outcome. If
// the plug-in offers no redact function, the URL is withheld altogether.
void trace(const trace_ctx *t, const char *method, const char *url, int rc, const char *body,
           long code, const char *err) {
  const char *shown = t->p->redact ? t->p->redact(url) : "(URL not shown)";
  if (rc == 0 && body) {
    fprintf(stderr, "lvemby-host: %s %s -> HTTP %ld, %zu bytes\n", method, shown, code,
            strlen(body));
  } else {
    fprintf(stderr, "lvemby-host: %s %s -> failed: %s\n", method, shown, err ? err : "");
  }
}

int trace_get(void *ctx, const char *url, char **b, long *code, char **e) {
  const trace_ctx *t = static_cast<const trace_ctx *>(ctx);
  // The inner function must get its own ctx, not this wrapper's, which has a different type. The
  // buffers it returns are only read here and stay with the caller, who gives them back through
  // trace_free.
  int rc = t->inner.http_get(t->inner.ctx, url, b, code, e);
  trace(t, "GET", url, rc, *b, *code, *e);
  return rc;
}

int trace_post(void *ctx, const char *url, const char *body, const char *ct, char **b,
               long *code, char **e) {
  const trace_ctx *t = static_cast<const trace_ctx *>(ctx);
  int rc = t->inner.http_post(t->inner.ctx, url, body, ct, b, code, e);
  trace(t, "POST", url, rc, *b, *code, *e);
  return rc;
}

// Buffers come from the inner transport and must be released its way: through its free_buf, or
// with free() when it has none.
void trace_free(void *ctx, void *p) {
  const trace_ctx *t = static_cast<const trace_ctx *>(ctx);
  if (t->inner.free_buf) {
    t->inner.free_buf(t->inner.ctx, p);
  } else {
    free(p);
  }
}

// Carries what the subcommands share; shell calls run once per command line. p and io are borrowed
// and must outlive this object, while settings is its own copy, which main wipes.
struct host {
  const plugin &p;
  const corvane_io *io;
  std::string settings;
  bool json;

  // Runs one subcommand; returns true when it succeeded.
  bool run(const std::string &cmd, const std::vector<std::string> &args) {
    const lvrch_handler *h = p.handler;
    plugin_result r;
    op_kind kind;
    if (cmd == "validate") {
      if (!args.empty()) usage_error("validate takes no argument");
      kind = op_kind::validate;
      // plugin_call supplies the buffer and its capacity. The lambdas capture by reference, so
      // strings such as folder and entry are locals that live until the call has returned.
      r = plugin_call(p, [&](char *out, int cap) {
        return h->validate(io, settings.c_str(), out, cap);
      });
    } else if (cmd == "list") {
      if (args.size() > 1) usage_error("list takes at most one folder id");
      std::string folder = args.empty() ? "" : args[0];
      kind = op_kind::list;
      r = plugin_call(p, [&](char *out, int cap) {
        return h->list(io, settings.c_str(), folder.c_str(), out, cap);
      });
    } else if (cmd == "stream") {
      if (args.size() != 1) usage_error("stream takes one entry document or item id");
      std::string entry = entry_document(args[0]);
      kind = op_kind::stream;
      r = plugin_call(p, [&](char *out, int cap) {
        return h->stream_url(io, settings.c_str(), entry.c_str(), out, cap);
      });
    } else {
      usage_error("unknown subcommand " + cmd);
    }
    return print_result(stdout, kind, r, json);
  }

  // shell: one command per line, all in this process, so the plug-in's
  // token cache carries over from one command to the next as in a host
  // that stays running.
  int shell() {
    int failed = 0;
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream words(line);
      std::string cmd;
      // Skips blank lines, where no word can be read, and comment lines.
      if (!(words >> cmd) || cmd[0] == '#') continue;
      if (cmd == "quit" || cmd == "exit") break;
      if (cmd == "forget") {
        if (p.forget_tokens) p.forget_tokens();
        continue;
      }
      std::vector<std::string> args;
      if (cmd == "stream") {
        std::string rest;
        // Keeps the rest of the line whole, because an entry document may contain spaces and run
        // accepts exactly one argument for stream.
        std::getline(words, rest);
        args.push_back(rest);
      } else if (cmd == "validate" || cmd == "list") {
        std::string w;
        while (words >> w) args.push_back(w);
      } else {
        fprintf(stderr, "lvemby-host: unknown command %s (validate, list [ID], stream ENTRY, "
                        "forget, quit)\n", cmd.c_str());
        failed++;
        continue;
      }
      // A failed command does not stop the shell; the count only decides the final exit status.
      if (!run(cmd, args)) failed++;
      // Lets a program reading through a pipe see each answer before it sends the next command.
      fflush(stdout);
    }
    return failed ? kExitFailed : 0;
  }
};

}  // namespace

int main(int argc, char **argv) {
  options o = parse_args(argc, argv);
  std::string cmd = o.args.empty() ? "demo" : o.args[0];
  std::vector<std::string> args(o.args.begin() + (o.args.empty() ? 0 : 1), o.args.end());
  bool needs_server = cmd != "demo";
  if (!needs_server && (!args.empty() || !o.settings_file.empty() || !o.server.empty() ||
                        !o.user.empty()))
    usage_error("demo runs on the scripted fake transport and takes no settings");
  // Checked before the plug-in is loaded, so a mistyped subcommand is reported without a password
  // prompt.
  if (cmd != "demo" && cmd != "validate" && cmd != "list" && cmd != "stream" &&
      cmd != "shell")
    usage_error("unknown subcommand " + cmd);

  plugin p;
  std::string err;
  // Done before build_settings so that nobody is asked for a password when the plug-in cannot be
  // loaded.
  if (!plugin_load(o.plugin_path, &p, &err)) {
    fprintf(stderr, "lvemby-host: cannot load the plug-in: %s\n", err.c_str());
    return kExitSetup;
  }
  // The demo leaves here with run_demo's result as exit status, before any settings are built or
  // libcurl is set up.
  if (!needs_server) return run_demo(p, stdout, o.json);

  std::string settings = build_settings(o);
  if (o.io.insecure)
    fprintf(stderr, "lvemby-host: warning: --insecure: TLS certificates are not verified\n");
  if (!curl_io_init(&err)) {
    fprintf(stderr, "lvemby-host: %s\n", err.c_str());
    return kExitSetup;
  }
  // These tables refer to each other by address: curl to o.io, traced to tctx, and tctx to p. All
  // are locals of main and so last until the final request is done.
  corvane_io curl = curl_io_table(&o.io);
  trace_ctx tctx{curl, &p};
  corvane_io traced = {&tctx, trace_get, trace_post, trace_free};

  host hst{p, o.verbose ? &traced : &curl, settings, o.json};
  int rc = cmd == "shell" ? hst.shell() : (hst.run(cmd, args) ? 0 : kExitFailed);
  // host holds a copy of the settings, so both strings have to be wiped.
  wipe(hst.settings);
  wipe(settings);
  curl_io_thread_cleanup();
  return rc;
}
