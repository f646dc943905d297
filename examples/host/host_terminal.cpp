// host_terminal.cpp - signals, password prompt and progress line of the
// example host (see host_terminal.h).
#include "host_terminal.h"

#include "host_output.h"
#include "host_secrets.h"

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

volatile sig_atomic_t g_cancel_signal = 0;

namespace {

void on_signal(int sig) { g_cancel_signal = sig; }

void write_all(int fd, const std::string &s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Reads one line from `fd` up to its line end: read (the line complete),
// cancelled (a cancelling signal came first) or ended (end of input, Ctrl-D,
// or a read error before the line end: what was typed is no password). Polls
// in short steps: a signal that lands just before a blocking read would
// otherwise wait for the next key.
prompt_result read_line(int fd, std::string *line) {
  for (;;) {
    if (g_cancel_signal) return prompt_result::cancelled;
    pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, 200);
    if (r < 0 && errno != EINTR) return prompt_result::ended;
    if (r <= 0) continue;
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return prompt_result::ended;
    if (c == '\n') return prompt_result::read;
    line->push_back(c);
  }
}

// The value of the query parameter `key` in `url`; -1 when absent.
long long query_number(const char *url, const char *key) {
  const char *q = strchr(url, '?');
  size_t klen = strlen(key);
  while (q) {
    q++;
    if (strncmp(q, key, klen) == 0 && q[klen] == '=') return atoll(q + klen + 1);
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

void cancel_on_signals() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

const char *cancel_signal_name() {
  switch (g_cancel_signal) {
    case 0:
      return "";
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "a signal";
  }
}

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
  termios old{};
  bool restore = tcgetattr(fd, &old) == 0;
  if (restore) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  write_all(fd, prompt);
  std::string line;
  prompt_result got = read_line(fd, &line);
  if (restore) tcsetattr(fd, TCSANOW, &old);
  if (got != prompt_result::read) write_all(fd, "\n");  // what follows starts a line
  close(fd);
  if (got != prompt_result::read) {
    wipe_secret(line);
    return got;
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
  if (at != std::string_view::npos) {
    total_ = atoll(body + at + sizeof kKey - 1);
    pages_total_ = static_cast<long>((total_ + limit - 1) / limit);
  }
  items_ = start + limit;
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
  int n = snprintf(line, sizeof line, "\r\033[K%s: %lld", what_.c_str(), items_);
  if (total_ >= 0) n += snprintf(line + n, sizeof line - n, " of %lld", total_);
  n += snprintf(line + n, sizeof line - n, " items, page %ld", pages_);
  if (pages_total_ >= 0) n += snprintf(line + n, sizeof line - n, " of %ld", pages_total_);
  snprintf(line + n, sizeof line - n, ", %.0f items/s, %.1f s",
           secs > 0 ? static_cast<double>(items_) / secs : 0.0, secs);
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
