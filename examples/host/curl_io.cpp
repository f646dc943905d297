// curl_io.cpp - the libcurl transport of the example host (see curl_io.h).
#include "curl_io.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <thread>

#include "curl_policy.h"

namespace {

std::once_flag g_init_once;
CURLcode g_init_rc = CURLE_FAILED_INIT;

const int kMaxRedirects = 5;

// The calling thread's easy handle; released when the thread ends.
struct thread_handle {
  CURL *h = nullptr;
  ~thread_handle() { release(); }
  void release() {
    if (h) curl_easy_cleanup(h);
    h = nullptr;
  }
};
thread_local thread_handle t_handle;
thread_local curl_io_failure t_last_failure = curl_io_failure::none;

// A response body being received, kept as a malloc'ed text for the caller.
struct body_sink {
  char *p = nullptr;
  size_t n = 0;
  size_t cap = 0;
  size_t max = 0;
  bool too_big = false;
  CURL *h = nullptr;  // the transfer, asked for its Content-Length
};

// Bytes reserved beyond a body of known length and its NUL: the plug-in
// takes a body over (the table has no free_buf) and grows it by a few bytes
// of padding for its in-place read, which then needs no move.
const size_t kBodySlack = 16;

// At an answer's first bytes: room for the whole body and its NUL when its
// Content-Length is known and within the cap, so that it is written into
// one block, never grown and copied.
void reserve_body(body_sink *b) {
  curl_off_t length = -1;
  curl_easy_getinfo(b->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length < 0 || static_cast<curl_off_t>(b->max) < length) return;
  size_t cap = static_cast<size_t>(length) + 1 + kBodySlack;
  b->p = static_cast<char *>(malloc(cap));
  b->cap = b->p ? cap : 0;
}

size_t on_body(char *data, size_t size, size_t count, void *user) {
  body_sink *b = static_cast<body_sink *>(user);
  size_t len = size * count;
  if (!b->p) reserve_body(b);
  if (len > b->max - b->n) {
    b->too_big = true;
    return 0;  // anything but len aborts the transfer
  }
  if (b->n + len + 1 > b->cap) {
    // Doubling, but never past the cap: an endless answer holds at most
    // max + 1 bytes (and, while realloc moves it, half that again).
    size_t cap = b->cap ? b->cap : 16384;
    while (cap < b->n + len + 1) cap = cap > b->max / 2 ? b->max + 1 : cap * 2;
    char *p = static_cast<char *>(realloc(b->p, cap));
    if (!p) return 0;
    b->p = p;
    b->cap = cap;
  }
  memcpy(b->p + b->n, data, len);
  b->n += len;
  b->p[b->n] = '\0';
  return len;
}

// What the header callback keeps of the last response's headers (a
// redirect or a 1xx answer starts a new header block).
struct header_facts {
  std::string retry_after;  // the Retry-After value, if any
  std::string length;       // the first Content-Length value, leading zeros dropped
  std::string lengths;      // every Content-Length value, as a message quotes them
  bool lengths_disagree = false;
};

// The header value of the line `data` after its name, white space trimmed.
std::string header_value(const char *data, size_t len, size_t name_len) {
  std::string v(data + name_len, len - name_len);
  size_t a = v.find_first_not_of(" \t");
  size_t b = v.find_last_not_of(" \t\r\n");
  return a == std::string::npos ? "" : v.substr(a, b - a + 1);
}

// Notes one Content-Length value (a list "2, 40" counts as its members):
// false once two of them disagree. A value that is no number is left to
// libcurl, which refuses it.
bool note_length(header_facts *f, const std::string &value) {
  size_t at = 0;
  while (at <= value.size()) {
    size_t comma = value.find(',', at);
    std::string one = value.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    size_t a = one.find_first_not_of(" \t"), b = one.find_last_not_of(" \t");
    one = a == std::string::npos ? "" : one.substr(a, b - a + 1);
    f->lengths += (f->lengths.empty() ? "" : ", ") + one;
    size_t digits = one.find_first_not_of('0');
    std::string number = digits == std::string::npos ? "0" : one.substr(digits);
    if (f->length.empty()) {
      f->length = number;
    } else if (number != f->length) {
      f->lengths_disagree = true;
    }
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return !f->lengths_disagree;
}

// Keeps the Retry-After value and the Content-Length values of the last
// response. Two Content-Length values that disagree abort the transfer:
// libcurl would believe one of them and wait for bytes that never come (or
// take a body cut short), and which one the server meant is not known.
size_t on_header(char *data, size_t size, size_t count, void *user) {
  header_facts *f = static_cast<header_facts *>(user);
  size_t len = size * count;
  static const char kRetryAfter[] = "retry-after:";
  static const char kLength[] = "content-length:";
  if (len >= 5 && strncmp(data, "HTTP/", 5) == 0) {
    *f = header_facts();
  } else if (len > sizeof kRetryAfter - 1 &&
             strncasecmp(data, kRetryAfter, sizeof kRetryAfter - 1) == 0) {
    f->retry_after = header_value(data, len, sizeof kRetryAfter - 1);
  } else if (len > sizeof kLength - 1 && strncasecmp(data, kLength, sizeof kLength - 1) == 0) {
    if (!note_length(f, header_value(data, len, sizeof kLength - 1))) return 0;  // aborts
  }
  return len;
}

int on_progress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const curl_io_options *o = static_cast<const curl_io_options *>(user);
  return o->cancel && *o->cancel ? 1 : 0;  // non-zero aborts the transfer
}

bool cancelled(const curl_io_options *o) { return o->cancel && *o->cancel; }

char *dup_text(const char *s) {
  size_t n = strlen(s);
  char *p = static_cast<char *>(malloc(n + 1));
  if (p) memcpy(p, s, n + 1);
  return p;
}

// One line: line ends become spaces, trailing spaces go.
std::string one_line(std::string s) {
  for (char &c : s) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// What one HTTP exchange gave.
struct answer {
  CURLcode rc = CURLE_OK;
  long status = 0;
  body_sink body;
  curl_io_failure failure = curl_io_failure::none;
  std::string error;     // the failure, when rc is not CURLE_OK
  header_facts headers;  // what its last header block said
  std::string location;  // the resolved redirect target, if any
};

void release(answer *a) {
  free(a->body.p);
  a->body = body_sink();
}

CURL *thread_curl() {
  if (!t_handle.h) t_handle.h = curl_easy_init();
  return t_handle.h;
}

void set_tls(CURL *h, const curl_io_options *o) {
  if (o->insecure) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!o->ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, o->ca_file.c_str());
  }
}

void set_protocols(CURL *h) {
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
  curl_easy_setopt(h, CURLOPT_PROTOCOLS, (long)(CURLPROTO_HTTP | CURLPROTO_HTTPS));
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS, (long)(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
}

std::string seconds_text(long ms) {
  char buf[32];
  snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(ms) / 1000.0);
  return buf;
}

// A limit that an option set, to the millisecond it was given in: 40.0 s,
// 0.25 s, 0.001 s (a wait, rounded as seconds_text does, would say 0.0 s).
std::string limit_text(long ms) {
  char buf[32];
  snprintf(buf, sizeof buf, "%ld.%03ld", ms / 1000, ms % 1000);
  std::string t = buf;
  while (t.back() == '0' && t[t.size() - 2] != '.') t.pop_back();
  return t + " s";
}

std::string size_text(size_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// Whether libcurl's error text is about the chunked framing of a body (a
// chunk size that is no hex number, too large, or not where the data
// ends): every version names it "chunk" ("Illegal or missing hexadecimal
// sequence in chunked-encoding", "invalid chunk size"), and no network
// error does.
bool chunk_error(const std::string &text) {
  std::string low = text;
  for (char &c : low) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return low.find("chunk") != std::string::npos;
}

// Whether a failed attempt got an answer that is no HTTP to be read: no
// status line or a broken one (HTTP/0.9 is refused), a body that does not
// decode as its Content-Encoding says, a chunked body whose chunk sizes do
// not frame it, or a header line larger than libcurl takes
// (CURLE_TOO_LARGE; before curl 8.6 CURLE_OUT_OF_MEMORY, once the status
// line is in). The server answered, wrongly: no network fault.
bool not_http(CURL *h, CURLcode rc, const std::string &text) {
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  char *ip = nullptr;
  bool connected = curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip && *ip;
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:  // what the server sent; the URLs are http(s) only
      return connected;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
      return true;
    case CURLE_RECV_ERROR:  // also a broken connection; a chunk that does not frame is named
      return chunk_error(text);
    case CURLE_OUT_OF_MEMORY:
      return status > 0;
    default:
#if LIBCURL_VERSION_NUM >= 0x080600
      return rc == CURLE_TOO_LARGE;
#else
      return false;
#endif
  }
}

bool certificate_problem(CURLcode rc) {
  return rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE ||
         rc == CURLE_SSL_ISSUER_ERROR;
}

// The time limit of one attempt: the per-attempt limit, or what is left
// of the request's deadline when that is less.
struct attempt_limit {
  long ms;
  bool by_deadline;
  bool by_max_time;  // that deadline is the end of the command's time
};

// The failure of a request whose deadline is up: its own (--deadline), or
// the end of the whole command's time (--max-time).
std::string deadline_up(const curl_io_options *o, bool by_max_time) {
  if (by_max_time)
    return "no answer before the command's " + limit_text(o->max_time_ms) +
           " were up (--max-time SEC)";
  return "no answer within " + limit_text(o->deadline_ms) +
         " for the request, retries included (--deadline SEC)";
}

// A request's deadline as a report names it.
std::string deadline_named(const curl_io_options *o, bool by_max_time) {
  if (by_max_time)
    return "the end of the command's " + limit_text(o->max_time_ms) + " (--max-time SEC)";
  return "the " + limit_text(o->deadline_ms) + " deadline (--deadline SEC)";
}

// Why an attempt that libcurl ended with CURLE_OPERATION_TIMEDOUT ended,
// and the option that changes it: the connection set-up, the attempt's
// limit (its own or the deadline's) or the low-speed limit.
std::string timeout_text(CURL *h, const curl_io_options *o, attempt_limit limit, long took_ms) {
  const long slack_ms = 50;  // libcurl ends a limit a little early or late
  if (took_ms >= limit.ms - slack_ms) {
    if (limit.by_deadline) return deadline_up(o, limit.by_max_time);
    return "no complete answer within " + limit_text(o->timeout_ms) + " (--timeout SEC)";
  }
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  if (pretransfer == 0 && took_ms >= o->connect_timeout_ms - slack_ms)
    return "no connection within " + limit_text(o->connect_timeout_ms) + " (--connect-timeout SEC)";
  return "slower than " + std::to_string(o->speed_limit) + " bytes/s for " +
         std::to_string(o->speed_time_s) + " s (--speed-limit BYTES, --speed-time SEC)";
}

// The error text of a failed attempt, and its kind.
void describe_failure(CURL *h, const curl_io_options *o, attempt_limit limit, long took_ms,
                      const char *errbuf, answer *a) {
  std::string curl_text = one_line(*errbuf ? errbuf : curl_easy_strerror(a->rc));
  if (a->rc == CURLE_ABORTED_BY_CALLBACK && cancelled(o)) {
    a->failure = curl_io_failure::cancelled;
    a->error = "cancelled";
  } else if (a->body.too_big || a->rc == CURLE_FILESIZE_EXCEEDED) {
    a->failure = curl_io_failure::too_big;
    a->error = "answer larger than " + size_text(a->body.max) + " (--max-body SIZE)";
  } else if (a->headers.lengths_disagree) {
    a->failure = curl_io_failure::not_http;
    a->error = "Content-Length headers that disagree (" + a->headers.lengths +
               ") (the answer is no HTTP that can be read)";
  } else if (not_http(h, a->rc, curl_text)) {
    a->failure = curl_io_failure::not_http;
    a->error =
        (a->rc == CURLE_OUT_OF_MEMORY ? "a header line larger than libcurl takes" : curl_text) +
        " (the answer is no HTTP that can be read)";
  } else if (a->rc == CURLE_OPERATION_TIMEDOUT) {
    a->failure = curl_io_failure::timeout;
    a->error = timeout_text(h, o, limit, took_ms);
  } else if (certificate_problem(a->rc)) {
    a->failure = curl_io_failure::tls;
    a->error = curl_text +
               " (--ca-file FILE names the CA certificates to trust; --insecure turns "
               "verification off)";
  } else {
    a->failure = curl_io_failure::network;
    a->error = curl_text;
  }
}

// One request to `url`, never following a redirect itself (redirects are
// judged by the caller); `post_body` null means GET.
answer exchange(CURL *h, const curl_io_options *o, const std::string &url, const char *post_body,
                const char *ct, attempt_limit limit) {
  answer a;
  a.body.max = o->max_body;
  a.body.h = h;
  curl_easy_reset(h);  // keeps the connection cache, forgets the options
  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = '\0';
  curl_slist *headers = nullptr;

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "lvemby-host/1.0");
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::min(o->connect_timeout_ms, limit.ms));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limit.ms);
  if (o->speed_limit > 0 && o->speed_time_s > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, o->speed_limit);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, o->speed_time_s);
  }
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(o->max_body));
  // A receive buffer of 100 KiB rather than 16: a 580 KB page arrives in
  // a sixth of the reads and body callbacks.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 102400L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &a.headers);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<curl_io_options *>(o));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  if (o->noproxy_set) curl_easy_setopt(h, CURLOPT_NOPROXY, o->noproxy.c_str());
  set_protocols(h);
  set_tls(h, o);
  if (post_body) {
    std::string type = std::string("Content-Type: ") + (ct && *ct ? ct : "application/json");
    headers = curl_slist_append(headers, type.c_str());
    headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, post_body);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)strlen(post_body));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  auto started = std::chrono::steady_clock::now();
  a.rc = curl_easy_perform(h);
  if (a.rc == CURLE_OK) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
    char *loc = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &loc) == CURLE_OK && loc) a.location = loc;
  } else {
    long took_ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - started)
                                         .count());
    describe_failure(h, o, limit, took_ms, errbuf, &a);
  }
  // The handle must not point at this frame's buffers once it returns.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  curl_slist_free_all(headers);
  return a;
}

// --- reports ---------------------------------------------------------------

void report(const curl_io_options *o, const std::string &line) {
  if (o->note) {
    o->note(o->note_ctx, line.c_str());
  } else {
    fprintf(stderr, "%s\n", line.c_str());
  }
}

// --- retries ---------------------------------------------------------------

bool transient(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

// Whether this answer may be asked for again. The log-in POST is repeated
// only where the server said it did not take it (429, 503).
bool retryable(const answer &a, bool post, bool *transport_failure) {
  *transport_failure = a.rc != CURLE_OK;
  // A server that answered wrongly answers so again.
  if (a.failure == curl_io_failure::not_http || a.failure == curl_io_failure::too_big) return false;
  if (a.rc != CURLE_OK) return !post && a.rc != CURLE_ABORTED_BY_CALLBACK && transient(a.rc);
  if (post) return a.status == 429 || a.status == 503;
  return a.status == 429 || a.status == 502 || a.status == 503 || a.status == 504;
}

// The backoff for retry number `n` (0 for the first): the base doubled n
// times, then somewhere in its upper half.
long backoff_ms(long base, int n) {
  thread_local std::mt19937 rng(std::random_device{}());
  double full = static_cast<double>(base) * static_cast<double>(1L << (n < 20 ? n : 20));
  std::uniform_real_distribution<double> jitter(0.5, 1.0);
  return static_cast<long>(full * jitter(rng));
}

// Sleeps `ms`, in short steps so that a cancellation is seen. False when
// cancelled.
bool wait_ms(const curl_io_options *o, long ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cancelled(o)) {
    auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::milliseconds(0)) return true;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(20)));
  }
  return false;
}

// The state of one request's retries, and its deadline: its own or the
// end of the command's time, whichever comes first.
struct retry_budget {
  int done = 0;
  long waited_ms = 0;
  std::chrono::steady_clock::time_point deadline;
  bool has_deadline = false;
  bool by_max_time = false;     // the deadline is the end of the command's time
  bool deadline_ended = false;  // the deadline left no time for another retry

  retry_budget(const curl_io_options *o, std::chrono::steady_clock::time_point now) {
    has_deadline = o->deadline_ms > 0;
    deadline = now + std::chrono::milliseconds(o->deadline_ms);
    bool bounded = o->max_time_ms > 0 && o->command_end != decltype(o->command_end){};
    if (bounded && (!has_deadline || o->command_end < deadline)) {
      has_deadline = by_max_time = true;
      deadline = o->command_end;
    }
  }

  // What is left of the deadline, in milliseconds (LONG_MAX without one).
  long left_ms() const {
    if (!has_deadline) return LONG_MAX;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return std::max<long>(0, static_cast<long>(left.count()));
  }
};

// Decides whether `a` is asked for again and waits for it; reports either
// way. False when the answer stands.
bool retry(const curl_io_options *o, retry_budget *rb, const char *method, const std::string &url,
           const answer &a, bool post) {
  bool failure = false;
  if (!retryable(a, post, &failure) || o->retries <= 0) return false;
  std::string what =
      std::string(method) + " " + curl_io_path(url.c_str()) +
      (failure ? " failed: " + a.error : " answered HTTP " + std::to_string(a.status));
  if (rb->done >= o->retries) {
    report(o, what + "; giving up after " + std::to_string(rb->done) + " retr" +
                  (rb->done == 1 ? "y" : "ies"));
    return false;
  }
  if (a.failure == curl_io_failure::timeout && (a.error.find("--deadline") != std::string::npos ||
                                                a.error.find("--max-time") != std::string::npos))
    return false;  // the deadline is up; its message says so
  long wait_left = o->retry_wait_max_ms - rb->waited_ms;
  long deadline_left = rb->left_ms();
  long left = std::min(wait_left, deadline_left);
  long asked = failure ? -1 : curl_io_retry_after_ms(a.headers.retry_after.c_str(), time(nullptr));
  long delay;
  if (asked >= 0) {
    if (asked > left) {
      rb->deadline_ended = deadline_left < wait_left;
      report(o, what + " with Retry-After " + a.headers.retry_after + ", longer than the " +
                    seconds_text(left) + " left to wait" +
                    (deadline_left < wait_left ? rb->by_max_time
                                                     ? " before the command's end (--max-time SEC)"
                                                     : " before the deadline (--deadline SEC)"
                                               : "") +
                    ": not retried");
      return false;
    }
    delay = asked;
  } else {
    // A retry needs time for its attempt as well: none is sent when the
    // wait would use up what the deadline leaves.
    long backoff = backoff_ms(o->retry_delay_ms, rb->done);
    if (wait_left <= 0 || deadline_left <= backoff) {
      rb->deadline_ended = deadline_left <= backoff && deadline_left < LONG_MAX;
      report(o, what + "; no time left to wait" +
                    (rb->deadline_ended ? " before " + deadline_named(o, rb->by_max_time) : "") +
                    ": not retried");
      return false;
    }
    delay = std::min(backoff, wait_left);
  }
  rb->done++;
  report(o, what + "; retry " + std::to_string(rb->done) + " of " + std::to_string(o->retries) +
                " in " + seconds_text(delay) + (asked >= 0 ? " (Retry-After)" : ""));
  rb->waited_ms += delay;
  return wait_ms(o, delay);
}

// --- redirects -------------------------------------------------------------

// Follows, or refuses to follow, a redirect answer. True with *url set to
// the target when the request goes there next.
bool follow(const curl_io_options *o, int *hops, const char *method, std::string *url,
            const answer &a, bool post) {
  if (a.rc != CURLE_OK || !curl_is_redirect(a.status) || a.location.empty()) return false;
  std::string line = std::string(method) + " " + curl_io_path(url->c_str()) + " -> " +
                     curl_shown_target(*url, a.location) + " (HTTP " + std::to_string(a.status) +
                     ")";
  if (!o->follow_redirects) {
    report(o, "redirect not followed: " + line + ": following is off");
    return false;
  }
  std::string why;
  if (post && a.status == 303) {
    why = "it would turn the POST into a GET";
  } else if (*hops >= kMaxRedirects) {
    why = "more than " + std::to_string(kMaxRedirects) + " redirects";
  } else if (curl_io_redirect_allowed(url->c_str(), a.location.c_str(), post, &why)) {
    (*hops)++;
    report(o, "redirected: " + line);
    *url = a.location;
    return true;
  }
  report(o, "redirect not followed: " + line + ": " + why);
  return false;
}

// --- the request functions -------------------------------------------------

int fail(char **e, const std::string &text) {
  *e = dup_text(text.c_str());
  return -1;
}

// One request as the plug-in sees it: retries and redirects included;
// `post_body` null means GET.
int perform(void *ctx, const char *url, const char *post_body, const char *ct, char **b, long *code,
            char **e) {
  const curl_io_options *o = static_cast<const curl_io_options *>(ctx);
  *b = nullptr;
  *code = 0;
  *e = nullptr;
  std::string init_err;
  if (!curl_io_init(&init_err)) return fail(e, init_err);
  CURL *h = thread_curl();
  if (!h) return fail(e, "curl_easy_init failed");

  const bool post = post_body != nullptr;
  const char *method = post ? "POST" : "GET";
  std::string current = url;
  retry_budget rb(o, std::chrono::steady_clock::now());
  int hops = 0;
  t_last_failure = curl_io_failure::none;
  for (;;) {
    if (cancelled(o)) {
      t_last_failure = curl_io_failure::cancelled;
      return fail(e, "cancelled");
    }
    long left = rb.left_ms();
    if (left <= 0) {
      t_last_failure = curl_io_failure::timeout;
      return fail(e, deadline_up(o, rb.by_max_time));
    }
    attempt_limit limit{std::min(o->timeout_ms, left), left < o->timeout_ms, rb.by_max_time};
    answer a = exchange(h, o, current, post_body, ct, limit);
    if (follow(o, &hops, method, &current, a, post)) {
      release(&a);
      continue;
    }
    if (retry(o, &rb, method, current, a, post)) {
      release(&a);
      continue;
    }
    if (cancelled(o)) {
      release(&a);
      t_last_failure = curl_io_failure::cancelled;
      return fail(e, "cancelled");
    }
    if (a.rc != CURLE_OK) {
      release(&a);
      t_last_failure = a.failure;
      if (rb.deadline_ended)
        a.error += "; " + deadline_named(o, rb.by_max_time) + " left no time for a retry";
      return fail(e, a.error);
    }
    // An empty answer is still an allocated text: the plug-in reads *b as a
    // string and hands it back to io_free.
    *b = a.body.p ? a.body.p : dup_text("");
    if (!*b) return fail(e, "out of memory");
    *code = a.status;
    return 0;
  }
}

int io_get(void *ctx, const char *url, char **b, long *code, char **e) {
  return perform(ctx, url, nullptr, nullptr, b, code, e);
}

int io_post(void *ctx, const char *url, const char *body, const char *ct, char **b, long *code,
            char **e) {
  // A null post_body means GET to perform(): a POST without a body still
  // goes out as a POST, with an empty one.
  return perform(ctx, url, body ? body : "", ct, b, code, e);
}

}  // namespace

bool curl_io_init(std::string *err) {
  std::call_once(g_init_once, [] { g_init_rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (g_init_rc != CURLE_OK && err) {
    *err = std::string("curl_global_init failed: ") + curl_easy_strerror(g_init_rc);
  }
  return g_init_rc == CURLE_OK;
}

corvane_io curl_io_table(const curl_io_options *opts) {
  corvane_io io;
  io.ctx = const_cast<curl_io_options *>(opts);
  io.http_get = io_get;
  io.http_post = io_post;
  // Its texts come from malloc(): without free_buf the plug-in takes each
  // body over instead of copying it.
  io.free_buf = nullptr;
  return io;
}

void curl_io_thread_cleanup() { t_handle.release(); }

curl_io_failure curl_io_last_failure() { return t_last_failure; }
