// Shared pieces of the benchmark programs: Emby item pages (a lean one with
// the requested fields only, and one shaped like Emby's real answers), an
// in-memory transport whose GET hands out a copy of the page asked for, the
// JSON reader's floor, and interleaved timing that reports a figure beside
// its floor as a ratio.
#ifndef LVEMBY_BENCH_SUPPORT_H
#define LVEMBY_BENCH_SUPPORT_H

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <yyjson.h>

#include <algorithm>
#include <string>
#include <vector>

#include "corvane-io.h"
#include "lvemby_internal.h"  // the page size only
#include "lvrch.h"

namespace bench {

constexpr int kPageSize = LVEMBY_PAGE_SIZE;  // as the listing asks for them

// What a benchmark asks for, least time or runs: a smoke run (with
// LVEMBY_BENCH_SMOKE set, as tools/bench_smoke.sh sets it) only shows that
// each program still builds and runs, so it takes the least of both.
inline bool smoke_run() { return getenv("LVEMBY_BENCH_SMOKE") != nullptr; }
inline double min_time(double seconds) { return smoke_run() ? 0.01 : seconds; }
inline benchmark::IterationCount runs(benchmark::IterationCount n) { return smoke_run() ? 1 : n; }
const char *const kSettings = "{\"FullUrl\":\"http://nas:8096\",\"APIKey\":\"benchkey\"}";
const char *const kFolder = "7";

enum class Shape { lean, realistic };

// How the realistic page writes its titles: plain ASCII, UTF-8 with
// accented letters and a dash, or the same letters as \u escapes.
enum class Names { ascii, utf8, escaped };

inline std::string title_of(const std::string &id, Names names) {
  switch (names) {
    case Names::utf8:
      return "F\xC3\xAFlm n\xC3\xBAmero " + id + " \xE2\x80\x94 \xC3\xA9t\xC3\xA9";
    case Names::escaped:
      return "F\\u00eflm n\\u00famero " + id + " \\u2014 \\u00e9t\\u00e9";
    default:
      return "Film number " + id;
  }
}

// A film with the fields that a listing asks for.
inline void lean_item(std::string &s, const std::string &id, long long n) {
  s += "{\"Name\":\"Film number " + id + "\",\"Id\":\"" + id + "\",\"ParentId\":\"7\"";
  s += ",\"Type\":\"Movie\",\"MediaType\":\"Video\",\"Container\":\"mkv\"";
  s += ",\"Size\":" + std::to_string(1000000000LL + n);
  s += ",\"ProductionYear\":" + std::to_string(1950 + n % 70);
  s += ",\"ProviderIds\":{\"Imdb\":\"tt" + id + "\",\"Tmdb\":\"" + id + "\"},\"IsFolder\":false}";
}

// The same film as Emby sends it: its base fields around the requested ones,
// about 800 bytes.
inline void realistic_item(std::string &s, const std::string &id, long long n,
                           Names names = Names::ascii) {
  std::string year = std::to_string(1950 + n % 70);
  std::string title = title_of(id, names);
  s += "{\"Name\":\"" + title + "\",\"ServerId\":\"4f8a1c2e9b7d4e6fa1b2c3d4e5f60718\"";
  s += ",\"Id\":\"" + id + "\",\"Etag\":\"9f86d081884c7d659a2feaa0c55ad015\"";
  s += ",\"DateCreated\":\"2019-03-14T09:26:53.0000000Z\",\"CanDelete\":false";
  s += ",\"SortName\":\"film number " + id + "\"";
  s += ",\"PremiereDate\":\"" + year + "-06-01T00:00:00.0000000Z\"";
  s +=
      ",\"ExternalUrls\":[{\"Name\":\"IMDb\",\"Url\":\"https://www.imdb.com/title/tt" + id + "\"}]";
  s += ",\"Path\":\"/media/films/" + title + " (" + year + ")/" + title + " (" + year + ").mkv\"";
  s += ",\"ProductionYear\":" + year + ",\"ParentId\":\"7\",\"Type\":\"Movie\"";
  s += ",\"MediaType\":\"Video\",\"Container\":\"mkv\",\"Size\":" +
       std::to_string(1000000000LL + n) + ",\"IsFolder\":false";
  s += ",\"ProviderIds\":{\"Tmdb\":\"" + id + "\",\"Imdb\":\"tt" + id + "\"}";
  s += ",\"UserData\":{\"PlaybackPositionTicks\":0,\"PlayCount\":0,\"IsFavorite\":false,"
       "\"Played\":false}";
  s += ",\"ImageTags\":{\"Primary\":\"8c3f2b1a0d9e8f7a6b5c4d3e2f1a0b9c\"}";
  s += ",\"BackdropImageTags\":[\"1a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d\"]}";
}

// One page holding the items with these ids; `total` < 0 leaves
// "TotalRecordCount" out.
inline std::string page_of(const std::vector<std::string> &ids, size_t first, size_t count,
                           long long total, Shape shape, Names names = Names::ascii) {
  std::string s = "{\"Items\":[";
  for (size_t i = first; i < first + count && i < ids.size(); i++) {
    if (i > first) s += ",";
    if (shape == Shape::lean)
      lean_item(s, ids[i], (long long)i);
    else
      realistic_item(s, ids[i], (long long)i, names);
  }
  s += "]";
  if (total >= 0) s += ",\"TotalRecordCount\":" + std::to_string(total);
  return s + "}";
}

inline std::vector<std::string> plain_ids(size_t n) {
  std::vector<std::string> ids;
  for (size_t i = 1; i <= n; i++) ids.push_back(std::to_string(i));
  return ids;
}

// The pages of a folder of these ids, kPageSize to a page, with the total given.
inline std::vector<std::string> folder_pages(const std::vector<std::string> &ids, Shape shape) {
  std::vector<std::string> pages;
  for (size_t first = 0; first < ids.size(); first += kPageSize)
    pages.push_back(page_of(ids, first, kPageSize, (long long)ids.size(), shape));
  return pages;
}

/* ----- in-memory transport ------------------------------------------------ */

inline double now_s();

// Serves page StartIndex/kPageSize of `pages` (modulo their number, so that a few
// pages can stand for a long listing) as a malloc'd copy. Lock-free: each
// caller owns its server; the pages are only read. `serving_s` adds up the
// time spent in its GET: making the copy is the transport's work (a real
// one writes the body as it arrives), which a figure of the library's own
// time leaves out.
struct MemServer {
  const std::vector<std::string> *pages = nullptr;
  corvane_io io{};
  double serving_s = 0;

  explicit MemServer(const std::vector<std::string> *p) : pages(p) {
    io.ctx = this;
    io.http_get = get;
    io.http_post = post;
    io.free_buf = nullptr;
  }

  static int get(void *ctx, const char *url, char **body, long *code, char **err) {
    MemServer *m = (MemServer *)ctx;
    double t0 = now_s();
    int rc = serve(m, url, body, code);
    *err = nullptr;
    m->serving_s += now_s() - t0;
    return rc;
  }
  static int serve(const MemServer *m, const char *url, char **body, long *code) {
    const char *at = strstr(url, "StartIndex=");
    if (!at || m->pages->empty()) {
      *code = 404;
      *body = (char *)calloc(1, 1);
      return 0;
    }
    size_t index = (size_t)strtoull(at + 11, nullptr, 10) / kPageSize;
    const std::string &page = (*m->pages)[index % m->pages->size()];
    char *copy = (char *)malloc(page.size() + 1);
    if (!copy) return -1;
    memcpy(copy, page.c_str(), page.size() + 1);
    *body = copy;
    *code = 200;
    return 0;
  }
  static int post(void *, const char *, const char *, const char *, char **body, long *code,
                  char **err) {
    *body = nullptr;
    *err = nullptr;
    *code = 404;
    return 0;
  }
};

/* ----- timing -------------------------------------------------------------- */

inline double now_s() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// The floor: yyjson reads and releases every page once.
inline void read_floor(const std::vector<std::string> &pages) {
  for (const std::string &p : pages) {
    yyjson_doc *doc = yyjson_read_opts((char *)p.data(), p.size(), 0, nullptr, nullptr);
    benchmark::DoNotOptimize(doc);
    yyjson_doc_free(doc);
  }
}

// Times `floor` and `figure` alternately once per iteration (so that load
// from elsewhere on the machine falls on both alike) and reports the medians
// in milliseconds with their ratio. The iteration time is the figure's.
// With `server`, the figure leaves out the time spent in its transport
// ("ratio"), and "ratio_with_transport" keeps it in.
template <class Floor, class Figure>
void side_by_side(benchmark::State &state, Floor floor, Figure figure,
                  const MemServer *server = nullptr) {
  std::vector<double> floors, figures, wholes;
  for (auto _ : state) {
    double served = server ? server->serving_s : 0;
    double t0 = now_s();
    floor();
    double t1 = now_s();
    if (!figure()) break;
    double t2 = now_s();
    double transport = server ? server->serving_s - served : 0;
    floors.push_back(t1 - t0);
    figures.push_back(t2 - t1 - transport);
    wholes.push_back(t2 - t1);
    state.SetIterationTime(t2 - t1 - transport);
  }
  double f = median(floors), g = median(figures);
  state.counters["floor_ms"] = f * 1e3;
  state.counters["figure_ms"] = g * 1e3;
  state.counters["ratio"] = f > 0 ? g / f : 0;
  if (server) {
    double w = median(wholes);
    state.counters["transport_ms"] = (w - g) * 1e3;
    state.counters["ratio_with_transport"] = f > 0 ? w / f : 0;
  }
}

}  // namespace bench

#endif  // LVEMBY_BENCH_SUPPORT_H
