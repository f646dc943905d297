// host_terminal.h - the example host and its terminal: cancellation by
// SIGINT and SIGTERM, the password prompt, the progress line.
#ifndef LVEMBY_EXAMPLE_HOST_HOST_TERMINAL_H
#define LVEMBY_EXAMPLE_HOST_HOST_TERMINAL_H

#include <chrono>
#include <csignal>
#include <string>

// The signal that asked the host to stop; 0 until one came.
extern volatile sig_atomic_t g_cancel_signal;

// Makes SIGINT, SIGTERM and SIGHUP only record themselves in
// g_cancel_signal (without SA_RESTART, so a blocking read or write returns
// early); the host then winds down on its own. A signal that the host was
// started with ignored (nohup's SIGHUP) stays ignored.
void cancel_on_signals();

// The name of the signal that asked to stop ("SIGINT"), or "" when none did.
const char *cancel_signal_name();

// The exit status of a cancellation: 129 after SIGHUP, else 130.
int cancel_exit_status();

// Ends the host by `sig`, as its default action would have (the terminal
// restored first by the caller), without a core file, which could hold what
// was typed.
[[noreturn]] void end_by(int sig);

// Overwrites the bytes of `s`, which held a secret (a password, a settings
// document), with zeros and empties it, so the secret does not linger in
// freed memory.
void wipe_secret(std::string &s);

enum class prompt_result { read, no_terminal, cancelled, ended };

// Asks for a password on the controlling terminal (/dev/tty, whatever
// standard input is) without echo. The terminal's settings are restored on
// every way out: a cancelling signal (cancelled), another signal that ends
// the host (SIGQUIT, SIGUSR1, SIGALRM, ...: restored, then the host ends by
// that signal, without a core file), and a stop (Ctrl-Z, SIGTTIN, SIGTTOU:
// restored before the host stops; once it is continued, by SIGCONT after
// any stop, the echo is turned off again and the prompt asked anew).
// no_terminal when the process has none, ended when the input ended
// (Ctrl-D) before a line end. After cancelled or ended the terminal's line
// is ended, so a message that follows starts on a line of its own.
prompt_result prompt_password(const std::string &prompt, std::string *out);

// What the HTTP answers of one operation were, for its failure report.
struct answer_facts {
  long answers = 0;        // answers received (transport failures not counted)
  long successes = 0;      // of them with a 2xx status
  long last_status = 0;    // the last answer's status
  bool last_html = false;  // the last answer's body was an HTML page
};

// The progress line of a listing, drawn on stderr while pages come in: items
// and pages fetched out of the TotalRecordCount the pages report, the rate
// and the time taken. Also counts when not drawn, for the cancellation
// report.
class progress_line {
 public:
  explicit progress_line(bool draw) : draw_(draw) {}

  // A new operation, named for the reports (e.g. "list 20").
  void begin(const std::string &what);
  // One answer of the transport: noted in the answer facts; a page of a
  // listing moves the line on.
  void answer(const char *url, long status, const char *body);
  // Erases the line, if it is shown, before something else goes to stderr.
  void clear();
  // What was fetched so far: "12500 of 100000 items in 25 pages", or "".
  std::string summary() const;
  const std::string &what() const { return what_; }
  // The answers since begin().
  const answer_facts &answers() const { return facts_; }

 private:
  void redraw(bool force);

  bool draw_;
  bool shown_ = false;
  std::string what_;
  std::chrono::steady_clock::time_point start_, drawn_;
  long long items_ = 0, total_ = -1;  // saturated at LLONG_MAX
  long pages_ = 0;
  long long pages_total_ = -1;
  answer_facts facts_;
};

#endif
