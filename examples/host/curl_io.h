// curl_io.h - a corvane_io transport table backed by libcurl.
//
// One easy handle per thread, created on the thread's first request, reused
// for every later one (so connections are kept alive) and cleaned up when the
// thread ends. curl_global_init runs once, on the first use.
//
// Bodies and error texts come from malloc(), and the table has no
// free_buf: the plug-in takes each body over for its in-place read instead
// of copying it, and frees the texts. A body whose Content-Length is known
// (within max_body) is written into one block reserved for it.
//
// Beyond one plain exchange the table retries throttled and transient
// failures, follows redirects only where no credential can leave its origin,
// and aborts when asked to cancel; the plug-in sees only the final answer.
//
// The table's ctx points at a curl_io_options that must stay alive, and
// unchanged, as long as the table is in use.
#ifndef LVEMBY_EXAMPLE_HOST_CURL_IO_H
#define LVEMBY_EXAMPLE_HOST_CURL_IO_H

#include <chrono>
#include <csignal>
#include <string>

#include "corvane-io.h"

struct curl_io_options {
  std::string ca_file;            // CA bundle for TLS verification; empty: libcurl's default
  bool insecure = false;          // turn TLS certificate and host name verification off
  bool follow_redirects = false;  // follow 3xx answers within their origin (at most 5)
  // Proxies come from the environment as curl takes them (http_proxy,
  // https_proxy, ALL_PROXY, NO_PROXY); with `noproxy_set` the hosts of
  // `noproxy` (a comma-separated list, "*" for all) are reached directly
  // instead of what NO_PROXY says.
  bool noproxy_set = false;
  std::string noproxy;
  long connect_timeout_ms = 10000;  // connection set-up limit
  long timeout_ms = 30000;          // limit of each attempt, connection included
  // An attempt slower than `speed_limit` bytes a second for `speed_time_s`
  // seconds fails (waiting for the answer counts); 0 turns this off.
  long speed_limit = 1024;
  long speed_time_s = 15;
  // Limit of one request from its first attempt to its last, retry waits
  // included; 0 turns it off. The defaults end a request to a server that
  // never answers, or answers a byte a second, within 40 s.
  long deadline_ms = 40000;
  // Limit of the whole command, every request of it together: a request
  // ends by `command_end` too, whichever of the two comes first. The caller
  // sets command_end when a command starts (between requests, so the table
  // is not in use then); the epoch, or a max_time_ms of 0, turns it off.
  long max_time_ms = 900000;
  std::chrono::steady_clock::time_point command_end{};
  size_t max_body = 32u << 20;  // larger answers fail with a transport error

  // Retries: a GET answered 429, 502, 503 or 504, or failed with a transient
  // transport error, and a POST answered 429 or 503, is sent again up to
  // `retries` times. The waits grow from `retry_delay_ms` (doubled each time,
  // with jitter) unless the answer's Retry-After says how long; all waits of
  // one request together stay within `retry_wait_max_ms`, and a Retry-After
  // beyond what remains ends the retries.
  int retries = 3;
  long retry_delay_ms = 500;
  long retry_wait_max_ms = 60000;

  // Non-zero once the host wants to stop: the transfer in flight is aborted,
  // a wait is cut short, and the request fails with "cancelled".
  const volatile sig_atomic_t *cancel = nullptr;

  // Where the reports of retries and redirects go, one line each (no line
  // end); null prints them on stderr. A report shows a request by its
  // method and path, without the query, where the secrets are.
  void (*note)(void *note_ctx, const char *line) = nullptr;
  void *note_ctx = nullptr;
};

// What made the calling thread's last request fail; none after a success.
// The error texts say which option changes the outcome.
enum class curl_io_failure {
  none,
  network,    // no connection, or it broke
  timeout,    // --connect-timeout, --timeout, --speed-limit/--speed-time, --deadline or
              // --max-time
  tls,        // the server's certificate was not accepted (--ca-file, --insecure)
  too_big,    // the answer was larger than --max-body
  not_http,   // the answer was no HTTP to be read: no status line, an encoding that does
              // not decode, chunk sizes that do not frame the body, Content-Length
              // headers that disagree, a header line over libcurl's limit
  cancelled,  // opts.cancel turned non-zero
};
curl_io_failure curl_io_last_failure();

// How a request is shown in a report: the path of `url` alone (no scheme,
// host, user-info, query or fragment), "/" when it has none.
std::string curl_io_path(const char *url);

// Runs curl_global_init once for the process. Returns false (and says why in
// *err) when libcurl cannot be initialised; the tables then fail every request.
bool curl_io_init(std::string *err);

// A transport table for `opts` (ctx = opts). Safe to use from any number of
// threads at once.
corvane_io curl_io_table(const curl_io_options *opts);

// Releases the calling thread's easy handle now instead of at thread exit.
void curl_io_thread_cleanup();

// Whether a redirect from `from` to `to` keeps every credential where it
// was: the same origin (scheme, host, port), or for a GET the same host
// upgraded from http to https. A POST, which carries its body along, only
// to its own origin. On false, *why says what was wrong.
bool curl_io_redirect_allowed(const char *from, const char *to, bool post, std::string *why);

// The wait, in milliseconds, that a Retry-After value asks for: a number of
// seconds or an HTTP date (past dates give 0). -1 when it is neither.
long curl_io_retry_after_ms(const char *value, long now_s);

#endif
