// host_terminal.cpp - signals, password prompt and progress line of the
// example host (see host_terminal.h).
#include "host_terminal.h"

#include "host_exit.h"
#include "host_output.h"
#include "host_secrets.h"

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

volatile sig_atomic_t g_cancel_signal = 0;

namespace {

void on_signal(int sig) { g_cancel_signal = sig; }

// Catches `sig` with `handler`, without SA_RESTART, and returns true; a
// signal the host was started with ignored stays ignored (false). *old
// receives the earlier action.
bool catch_signal(int sig, void (*handler)(int), struct sigaction *old) {
  if (sigaction(sig, nullptr, old) != 0 || old->sa_handler == SIG_IGN) return false;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocking call returns early
  return sigaction(sig, &sa, nullptr) == 0;
}

// What a signal that comes at the password prompt asks of it.
enum class at_prompt { end, stop, resume };

struct prompt_signal {
  int sig;
  at_prompt does;
};

// The signals that would end or stop the host while the prompt has the
// echo off, besides the cancelling ones: they are caught while the prompt
// runs, so that the terminal is restored first. Ending signals come first:
// one wins over a stop that came with it.
const prompt_signal kPromptSignals[] = {
    {SIGQUIT, at_prompt::end},  {SIGUSR1, at_prompt::end},   {SIGUSR2, at_prompt::end},
    {SIGALRM, at_prompt::end},  {SIGVTALRM, at_prompt::end}, {SIGPROF, at_prompt::end},
    {SIGXCPU, at_prompt::end},  {SIGXFSZ, at_prompt::end},   {SIGTSTP, at_prompt::stop},
    {SIGTTIN, at_prompt::stop}, {SIGTTOU, at_prompt::stop},  {SIGCONT, at_prompt::resume},
};
constexpr size_t kPromptSignalCount = sizeof kPromptSignals / sizeof *kPromptSignals;

// One flag per row of kPromptSignals, set by its signal.
volatile sig_atomic_t g_prompt_pending[kPromptSignalCount];

void on_prompt_signal(int sig) {
  for (size_t i = 0; i < kPromptSignalCount; i++)
    if (kPromptSignals[i].sig == sig) g_prompt_pending[i] = 1;
}

bool prompt_signal_pending() {
  for (size_t i = 0; i < kPromptSignalCount; i++)
    if (g_prompt_pending[i]) return true;
  return false;
}

// The first prompt signal that came, its flag taken back; null when none.
const prompt_signal *take_prompt_signal() {
  for (size_t i = 0; i < kPromptSignalCount; i++) {
    if (g_prompt_pending[i]) {
      g_prompt_pending[i] = 0;
      return &kPromptSignals[i];
    }
  }
  return nullptr;
}

void forget_prompt_signal(int sig) {
  for (size_t i = 0; i < kPromptSignalCount; i++)
    if (kPromptSignals[i].sig == sig) g_prompt_pending[i] = 0;
}

// The prompt's handlers, caught from construction to destruction, when the
// earlier actions come back.
class prompt_signals {
 public:
  prompt_signals() {
    for (size_t i = 0; i < kPromptSignalCount; i++) {
      g_prompt_pending[i] = 0;
      caught_[i] = catch_signal(kPromptSignals[i].sig, on_prompt_signal, &old_[i]);
    }
  }
  ~prompt_signals() {
    for (size_t i = 0; i < kPromptSignalCount; i++)
      if (caught_[i]) sigaction(kPromptSignals[i].sig, &old_[i], nullptr);
  }
  prompt_signals(const prompt_signals &) = delete;
  prompt_signals &operator=(const prompt_signals &) = delete;

 private:
  struct sigaction old_[kPromptSignalCount];
  bool caught_[kPromptSignalCount];
};

// Stops the host by `sig` as its default action would have; returns once
// it is continued. (An orphaned process group is not stopped: then at once.)
void stop_by(int sig) {
  struct sigaction dfl, mine;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, &mine);
  raise(sig);
  sigaction(sig, &mine, nullptr);
}

// Writes `s` whole to `fd`; gives up when a signal interrupts it that the
// prompt has to act on (a write from the background raises SIGTTOU again
// at every try).
void write_all(int fd, const std::string &s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR && !g_cancel_signal && !prompt_signal_pending()) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// How a line read at the prompt ended.
enum class line_end {
  complete,   // at its line end
  cancelled,  // a cancelling signal came first
  ended,      // end of input (Ctrl-D) or a read error before the line end
  signalled,  // a prompt signal came (kPromptSignals)
};

// Reads one line from `fd` up to its line end. Polls in short steps: a
// signal that lands just before a blocking read would otherwise wait for
// the next key.
line_end read_line(int fd, std::string *line) {
  for (;;) {
    if (g_cancel_signal) return line_end::cancelled;
    if (prompt_signal_pending()) return line_end::signalled;
    pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, 200);
    if (r < 0 && errno != EINTR) return line_end::ended;
    if (r <= 0) continue;
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return line_end::ended;
    if (c == '\n') return line_end::complete;
    line->push_back(c);
  }
}

// The count written at `s` (digits, as a server or the plug-in writes
// them), LLONG_MAX for one beyond it; -1 when no count starts there (a
// sign, a fraction's point or anything else).
long long count_at(const char *s) {
  if (!isdigit(static_cast<unsigned char>(*s))) return -1;
  long long v = 0;
  for (; isdigit(static_cast<unsigned char>(*s)); s++) {
    int d = *s - '0';
    v = v > (LLONG_MAX - d) / 10 ? LLONG_MAX : v * 10 + d;
  }
  return *s == '.' || *s == 'e' || *s == 'E' ? -1 : v;
}

// The value of the query parameter `key` in `url`; -1 when absent or not a
// count.
long long query_number(const char *url, const char *key) {
  const char *q = strchr(url, '?');
  size_t klen = strlen(key);
  while (q) {
    q++;
    if (strncmp(q, key, klen) == 0 && q[klen] == '=') return count_at(q + klen + 1);
    q = strchr(q, '&');
  }
  return -1;
}

// Whether `body` is an HTML page (a proxy's or web server's error page, a
// login portal): it starts, after white space, with a doctype or an <html>
// tag, in any case.
bool looks_like_html(const char *body) {
  if (!body) return false;
  while (*body == ' ' || *body == '\t' || *body == '\r' || *body == '\n') body++;
  return strncasecmp(body, "<!doctype html", 14) == 0 || strncasecmp(body, "<html", 5) == 0;
}

}  // namespace

[[noreturn]] void end_by(int sig) {
  rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
  signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(sig);
  _exit(128 + sig);  // only if the signal could not end the process
}

void cancel_on_signals() {
  struct sigaction old;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) catch_signal(sig, on_signal, &old);
}

const char *cancel_signal_name() {
  switch (g_cancel_signal) {
    case 0:
      return "";
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

int cancel_exit_status() { return g_cancel_signal == SIGHUP ? kExitHangUp : kExitCancelled; }

void wipe_secret(std::string &s) {
  // Through a volatile pointer, so the stores to a string about to be
  // released are not dropped as dead.
  volatile char *p = s.data();
  for (size_t i = 0; i < s.size(); i++) p[i] = 0;
  s.clear();
}

prompt_result prompt_password(const std::string &prompt, std::string *out) {
  out->clear();
  int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return prompt_result::no_terminal;
  prompt_signals caught;
  // The settings found here are the ones restored, also after a stop: a
  // shell may leave the terminal as the stopped host had it.
  termios old{};
  bool restore = tcgetattr(fd, &old) == 0;
  std::string line;
  line_end got;
  for (;;) {
    forget_prompt_signal(SIGCONT);  // a stop of its own has ended: asked anew below
    if (restore) {
      termios quiet = old;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      quiet.c_lflag |= ECHONL;
      tcsetattr(fd, TCSAFLUSH, &quiet);  // from the background: SIGTTOU, a stop
    }
    write_all(fd, prompt);
    got = read_line(fd, &line);
    if (restore) tcsetattr(fd, TCSANOW, &old);
    if (got != line_end::signalled) break;
    write_all(fd, "\n");
    wipe_secret(line);  // Ctrl-Z flushes the terminal's line too: all is typed anew
    const prompt_signal *s = take_prompt_signal();
    if (s && s->does == at_prompt::end) {
      close(fd);
      end_by(s->sig);
    }
    if (s && s->does == at_prompt::stop) stop_by(s->sig);
  }
  if (got != line_end::complete) write_all(fd, "\n");  // what follows starts a line
  close(fd);
  if (got != line_end::complete) {
    wipe_secret(line);
    return got == line_end::cancelled ? prompt_result::cancelled : prompt_result::ended;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  *out = line;
  wipe_secret(line);
  return prompt_result::read;
}

void progress_line::begin(const std::string &what) {
  clear();
  what_ = printable(mask_secrets(what));  // before the line is cut to its 256 bytes
  start_ = std::chrono::steady_clock::now();
  drawn_ = start_;
  items_ = 0;
  total_ = -1;
  pages_ = 0;
  pages_total_ = -1;
  facts_ = answer_facts{};
}

void progress_line::answer(const char *url, long status, const char *body) {
  facts_.answers++;
  if (status >= 200 && status < 300) facts_.successes++;
  facts_.last_status = status;
  facts_.last_html = looks_like_html(body);
  long long start = query_number(url, "StartIndex");
  long long limit = query_number(url, "Limit");
  if (start < 0 || limit <= 0 || status != 200 || !body) return;
  pages_++;
  // Emby writes the count after the items: found from the end, without
  // parsing the page a second time.
  static const char kKey[] = "\"TotalRecordCount\":";
  std::string_view text(body);
  size_t at = text.rfind(kKey);
  // Whatever a server says, the counts saturate: a total near LLONG_MAX
  // is shown as it came, and its page count is rounded up without an
  // overflow.
  if (at != std::string_view::npos) {
    total_ = count_at(body + at + sizeof kKey - 1);
    pages_total_ = total_ < 0 ? -1 : total_ / limit + (total_ % limit != 0);
  }
  items_ = start > LLONG_MAX - limit ? LLONG_MAX : start + limit;
  if (total_ >= 0 && items_ > total_) items_ = total_;
  redraw(false);
}

void progress_line::redraw(bool force) {
  if (!draw_) return;
  auto now = std::chrono::steady_clock::now();
  if (!force && shown_ && now - drawn_ < std::chrono::milliseconds(100)) return;
  drawn_ = now;
  double secs = std::chrono::duration<double>(now - start_).count();
  char line[256];
  size_t n = 0;
  // Each piece is cut where the line is full: n never passes its end.
  auto add = [&](int written) {
    if (written > 0) n = std::min(sizeof line - 1, n + static_cast<size_t>(written));
  };
  add(snprintf(line, sizeof line, "\r\033[K%s: %lld", what_.c_str(), items_));
  if (total_ >= 0) add(snprintf(line + n, sizeof line - n, " of %lld", total_));
  add(snprintf(line + n, sizeof line - n, " items, page %ld", pages_));
  if (pages_total_ >= 0) add(snprintf(line + n, sizeof line - n, " of %lld", pages_total_));
  add(snprintf(line + n, sizeof line - n, ", %.0f items/s, %.1f s",
               secs > 0 ? static_cast<double>(items_) / secs : 0.0, secs));
  fputs(line, stderr);
  fflush(stderr);
  shown_ = true;
}

void progress_line::clear() {
  if (!shown_) return;
  fputs("\r\033[K", stderr);
  fflush(stderr);
  shown_ = false;
}

std::string progress_line::summary() const {
  if (pages_ == 0) return "";
  std::string s = std::to_string(items_);
  if (total_ >= 0) s += " of " + std::to_string(total_);
  return s + " items in " + std::to_string(pages_) + (pages_ == 1 ? " page" : " pages");
}
