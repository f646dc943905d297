// host_threads.cpp - eight threads of one host process list folders and
// resolve streams at the same time, through the libcurl transport of the
// example host, against the mock server.
//
//     lvemby_threads_check PLUGIN BASE_URL     (alice's password in $MOCK_PW)
//
// Even threads call the handler table with their own transport argument,
// odd threads the flat exports on the process-wide transport. The token
// cache is emptied before the threads start, so they log in concurrently.
// Every answer must equal the one the main thread got alone, and every
// stream URL must serve the item's bytes. Exit status 0 when all did.
#include <yyjson.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "curl_io.h"
#include "plugin.h"

namespace {

const int kThreads = 8;
const int kRounds = 3;
const char *const kPlayable[] = {"1001", "1002", "1003", "1004", "3101", "3102", "3103"};
const int kPlayableCount = sizeof kPlayable / sizeof *kPlayable;

std::mutex g_fail_lock;
std::vector<std::string> g_failures;

void fail(const std::string &what) {
  std::lock_guard<std::mutex> lock(g_fail_lock);
  g_failures.push_back(what);
}

std::string str(yyjson_val *o, const char *key) {
  yyjson_val *v = yyjson_obj_get(o, key);
  return yyjson_is_str(v) ? yyjson_get_str(v) : "<none>";
}

// A stream document without its token, for comparison across sessions,
// and the token and URL it carries.
struct stream_doc {
  bool ok = false;
  std::string fields, token, url;
};

stream_doc read_stream(const std::string &json) {
  stream_doc s;
  yyjson_doc *d = yyjson_read(json.data(), json.size(), YYJSON_READ_NOFLAG);
  yyjson_val *root = d ? yyjson_doc_get_root(d) : nullptr;
  if (yyjson_is_obj(root)) {
    s.ok = true;
    s.url = str(root, "url");
    s.token = str(yyjson_obj_get(root, "headers"), "X-Emby-Token");
    s.fields = str(root, "id") + "|" + str(root, "name") + "|" +
               std::to_string(yyjson_get_sint(yyjson_obj_get(root, "size"))) + "|" +
               str(root, "container") + "|" + str(root, "media_source_id");
  }
  yyjson_doc_free(d);
  return s;
}

struct context {
  const plugin *p;
  const corvane_io *io;
  std::string base, settings;
  std::string list10, list20;
  std::vector<std::string> stream_fields;  // by index into kPlayable
};

plugin_result list(const context &c, bool table, const char *folder) {
  return plugin_call(*c.p, [&](char *out, int cap) {
    return table ? c.p->handler->list(c.io, c.settings.c_str(), folder, out, cap)
                 : c.p->list(c.settings.c_str(), folder, out, cap);
  });
}

plugin_result stream(const context &c, bool table, const std::string &entry) {
  return plugin_call(*c.p, [&](char *out, int cap) {
    return table ? c.p->handler->stream_url(c.io, c.settings.c_str(), entry.c_str(), out, cap)
                 : c.p->stream_url(c.settings.c_str(), entry.c_str(), out, cap);
  });
}

void check_stream(const context &c, int which, const plugin_result &r, const std::string &who) {
  const std::string id = kPlayable[which];
  if (r.rc != LVRCH_OK)
    return fail(who + "stream " + id + ": " + plugin_status_name(r.rc) + " " + r.error);
  stream_doc s = read_stream(std::string(r.json()));
  if (!s.ok || s.fields != c.stream_fields[which])
    return fail(who + "stream " + id + " differs: " + std::string(r.json()));
  if (s.url != c.base + "/videos/" + id + "/stream?static=true&api_key=" + s.token)
    return fail(who + "stream " + id + " url " + s.url + " does not carry token " + s.token);
  // The player's request: the URL must serve the item's bytes.
  char *body = nullptr, *err = nullptr;
  long code = 0;
  int rc = c.io->http_get(c.io->ctx, s.url.c_str(), &body, &code, &err);
  std::string want = "MOCK-STREAM item=" + id + "\n";
  if (rc != 0 || code != 200 || !body || std::string(body).compare(0, want.size(), want) != 0)
    fail(who + "GET " + s.url + ": " + (rc ? (err ? err : "failed") : std::to_string(code)));
  // The table's texts come from malloc(); free_buf, when it has one, releases them.
  for (char *text : {body, err}) {
    if (c.io->free_buf)
      c.io->free_buf(c.io->ctx, text);
    else
      free(text);
  }
}

void worker(const context &c, int t) {
  bool table = t % 2 == 0;
  for (int round = 0; round < kRounds; round++) {
    std::string who = "thread " + std::to_string(t) + " round " + std::to_string(round) + ": ";
    plugin_result a = list(c, table, "20");
    if (a.rc != LVRCH_OK || a.json() != c.list20)
      fail(who + "list 20: " + plugin_status_name(a.rc) + " " + a.error);
    int which = (t + round) % kPlayableCount;
    // Bare-id and entry-document forms alternate.
    std::string entry = round % 2 ? "{\"id\":\"" + std::string(kPlayable[which]) + "\"}"
                                  : "\"" + std::string(kPlayable[which]) + "\"";
    check_stream(c, which, stream(c, table, entry), who);
    plugin_result b = list(c, table, "10");
    if (b.rc != LVRCH_OK || b.json() != c.list10)
      fail(who + "list 10: " + plugin_status_name(b.rc) + " " + b.error);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s PLUGIN BASE_URL\n", argv[0]);
    return 2;
  }
  const char *pw = getenv("MOCK_PW");
  plugin p;
  std::string err;
  if (!plugin_load(argv[1], &p, &err) || !p.set_io || !p.list || !p.stream_url ||
      !p.forget_tokens) {
    fprintf(stderr, "cannot load %s: %s\n", argv[1], err.c_str());
    return 2;
  }
  if (!curl_io_init(&err)) {
    fprintf(stderr, "%s\n", err.c_str());
    return 2;
  }
  curl_io_options opts;
  corvane_io io = curl_io_table(&opts);
  if (p.set_io(&io) != LVRCH_OK) {
    fprintf(stderr, "lvemby_set_io refused the libcurl table\n");
    return 2;
  }

  context c;
  c.p = &p;
  c.io = &io;
  c.base = argv[2];
  c.settings = "{\"RuntimeType\":\"EMBY\",\"FullUrl\":\"" + c.base +
               "\",\"UserName\":\"alice\",\"Password\":\"" + (pw ? pw : "") + "\"}";

  // The answers of one thread alone.
  plugin_result r10 = list(c, true, "10"), r20 = list(c, true, "20");
  if (r10.rc != LVRCH_OK || r20.rc != LVRCH_OK) {
    fprintf(stderr, "reference listing failed: %s %s\n", r10.error.c_str(), r20.error.c_str());
    return 1;
  }
  c.list10 = r10.json();
  c.list20 = r20.json();
  for (const char *id : kPlayable) {
    plugin_result r = stream(c, true, "{\"id\":\"" + std::string(id) + "\"}");
    stream_doc s = read_stream(std::string(r.json()));
    if (r.rc != LVRCH_OK || !s.ok) {
      fprintf(stderr, "reference stream %s failed: %s\n", id, r.error.c_str());
      return 1;
    }
    c.stream_fields.push_back(s.fields);
  }

  p.forget_tokens();
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; t++) threads.emplace_back(worker, std::cref(c), t);
  for (std::thread &t : threads) t.join();

  p.set_io(nullptr);
  curl_io_thread_cleanup();
  for (const std::string &f : g_failures) fprintf(stderr, "%s\n", f.c_str());
  printf("%d threads x %d rounds: %zu failure(s)\n", kThreads, kRounds, g_failures.size());
  return g_failures.empty() ? 0 : 1;
}
