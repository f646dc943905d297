// lvemby-host - an example host for the EMBY plug-in.
//
// It loads libcorvane-lumiview-emby-client.so with dlopen, takes the handler
// table from lvrch_get and hands it a libcurl transport, exactly as a media
// player host would. See examples/host/README.md for the options and subcommands.
#include <fcntl.h>
#include <unistd.h>
#include <yyjson.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "curl_io.h"
#include "demo_library.h"
#include "host_exit.h"
#include "host_options.h"
#include "host_output.h"
#include "host_secrets.h"
#include "host_settings.h"
#include "host_shell.h"
#include "host_terminal.h"
#include "plugin.h"
#include "tracing_io.h"

#ifndef LVEMBY_HOST_VERSION
#error "LVEMBY_HOST_VERSION is the CMake project version (examples/host/CMakeLists.txt)"
#endif

namespace {

std::string usage_text();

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
      if (!save_name_problem(args[1]).empty()) return usage_problem(save_name_problem(args[1]));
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
    bool saved =
        r.rc != LVRCH_OK || kind != op_kind::validate || adopt(std::string(r.json()), save);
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
      r.set_json(masked_envelope(std::string(r.json())));
    } else if (kind == op_kind::stream) {
      yyjson_doc *d = yyjson_read(r.json().data(), r.json().size(), YYJSON_READ_NOFLAG);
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
    bool ok = save_settings(p, file, saved, &err);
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
    shell_input in;
    while (!quit && !g_cancel_signal && read_shell_line(stdin, &in)) {
      int rc = in.problem.empty() ? shell_line(in.line) : usage_problem(in.problem);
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
    return usage_problem("unknown shell command " + text_start(name) +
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
  if (o.help) {
    fputs(usage_text().c_str(), stdout);
    return kExitOk;
  }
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
