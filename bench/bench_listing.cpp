// Listing speed and memory, each figure beside its floor in the same run:
// - lvemby_parse_items on one full page (lean, and realistic with ASCII,
//   UTF-8 or \u-escaped titles, alone or as the first page of a 100000-item
//   folder) against yyjson reading and releasing the same bytes;
// - a 100000-item folder (200 realistic pages, the total given) through the
//   handler table's list and an in-memory transport, against reading its 200
//   pages, without the time the transport spends copying its pages out
//   ("ratio") and with it ("ratio_with_transport"); the same at 10000 items
//   for the time per item;
// - the heap in use at the highest point of one such listing (a counting
//   allocator) and the resident-set growth, against the returned JSON read
//   from lvemby_result_json;
// - eight threads listing at once, each through its own transport, against
//   one thread alone, with the machine's core count (and the same ratio for
//   eight threads reading the pages' floor, which the machine sets);
// - the 100000-item listing as a host's process pays for it: the first
//   listing of a fresh process (this program run again), its time and
//   minor page faults by getrusage, beside a second listing in the same
//   process and beside a fresh process's first reading of the floor.
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include <malloc.h>

#include "bench_support.h"

/* ----- counting allocator -------------------------------------------------- */

// Off by default: then every call goes straight to the C library. On, it
// keeps the bytes in use (as malloc_usable_size counts them) and their peak.
extern "C" {
void *__libc_malloc(size_t n);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *p, size_t n);
void __libc_free(void *p);
}

namespace {
std::atomic<bool> g_counting{false};
std::atomic<long long> g_in_use{0};
std::atomic<long long> g_peak{0};

void count(long long delta) {
  long long now = g_in_use.fetch_add(delta) + delta;
  long long peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
}  // namespace

extern "C" void *malloc(size_t n) {
  void *p = __libc_malloc(n);
  if (p && g_counting.load(std::memory_order_relaxed)) count((long long)malloc_usable_size(p));
  return p;
}

extern "C" void *calloc(size_t n, size_t size) {
  void *p = __libc_calloc(n, size);
  if (p && g_counting.load(std::memory_order_relaxed)) count((long long)malloc_usable_size(p));
  return p;
}

extern "C" void *realloc(void *p, size_t n) {
  if (!g_counting.load(std::memory_order_relaxed)) return __libc_realloc(p, n);
  long long before = p ? (long long)malloc_usable_size(p) : 0;
  void *q = __libc_realloc(p, n);
  if (q) count((long long)malloc_usable_size(q) - before);
  return q;
}

extern "C" void free(void *p) {
  if (p && g_counting.load(std::memory_order_relaxed)) count(-(long long)malloc_usable_size(p));
  __libc_free(p);
}

namespace {

using bench::MemServer;
using bench::Shape;

constexpr int kOutCap = 48 << 20;

// The folder's pages, built once per shape and size.
const std::vector<std::string> &folder(Shape shape, size_t items) {
  static std::vector<std::string> lean100k, real100k, real10k;
  std::vector<std::string> &p = shape == Shape::lean ? lean100k
                                : items == 10000     ? real10k
                                                     : real100k;
  if (p.empty()) p = bench::folder_pages(bench::plain_ids(items), shape);
  return p;
}

size_t bytes_of(const std::vector<std::string> &pages) {
  size_t n = 0;
  for (const std::string &p : pages) n += p.size();
  return n;
}

// One listing through the handler table into `out`; false after a failure.
bool list_once(const corvane_io *io, char *out, int cap, benchmark::State *state) {
  int rc = lvrch_get()->list(io, bench::kSettings, bench::kFolder, out, cap);
  if (rc != LVRCH_OK && state) state->SkipWithError(lvemby_last_error());
  return rc == LVRCH_OK;
}

/* ----- target 1: one page -------------------------------------------------- */

// One full page whose "TotalRecordCount" is `total`: the page alone (kPageSize)
// or the first page of a large folder (100000), which must cost the same.
void BM_ParsePage(benchmark::State &state, Shape shape, bench::Names names, long long total) {
  const std::string page =
      bench::page_of(bench::plain_ids(bench::kPageSize), 0, bench::kPageSize, total, shape, names);
  const std::vector<std::string> pages{page};
  std::vector<char> out(4 << 20);
  bench::side_by_side(
      state, [&] { bench::read_floor(pages); },
      [&] {
        int rc = lvemby_parse_items(page.c_str(), out.data(), (int)out.size());
        if (rc != LVRCH_OK) state.SkipWithError(lvemby_last_error());
        return rc == LVRCH_OK;
      });
  state.counters["page_bytes"] = (double)page.size();
  state.counters["json_bytes"] = (double)strlen(out.data());
}
using bench::Names;
BENCHMARK_CAPTURE(BM_ParsePage, lean, Shape::lean, Names::ascii, bench::kPageSize)->UseManualTime();
BENCHMARK_CAPTURE(BM_ParsePage, realistic, Shape::realistic, Names::ascii, bench::kPageSize)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_ParsePage, realistic_of_100k, Shape::realistic, Names::ascii, 100000)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_ParsePage, utf8, Shape::realistic, Names::utf8, bench::kPageSize)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_ParsePage, utf8_of_100k, Shape::realistic, Names::utf8, 100000)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_ParsePage, escaped, Shape::realistic, Names::escaped, bench::kPageSize)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_ParsePage, escaped_of_100k, Shape::realistic, Names::escaped, 100000)
    ->UseManualTime();

/* ----- target 2: a 100000-item listing ------------------------------------- */

void BM_List100k(benchmark::State &state, Shape shape) {
  const std::vector<std::string> &pages = folder(shape, 100000);
  MemServer server(&pages);
  std::unique_ptr<char[]> out(new char[kOutCap]);
  bench::side_by_side(
      state, [&] { bench::read_floor(pages); },
      [&] { return list_once(&server.io, out.get(), kOutCap, &state); }, &server);
  state.counters["served_bytes"] = (double)bytes_of(pages);
  state.counters["json_bytes"] = (double)strlen(out.get());
}
// At least two seconds each, so that the medians hold a dozen rounds or more.
BENCHMARK_CAPTURE(BM_List100k, realistic, Shape::realistic)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(bench::min_time(2.0));
BENCHMARK_CAPTURE(BM_List100k, lean, Shape::lean)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(bench::min_time(2.0));

// Time per item of a 10000-item and a 100000-item listing, measured
// alternately; "per_item_ratio" is the larger listing's over the smaller's.
void BM_ListLinearity(benchmark::State &state) {
  const std::vector<std::string> &small = folder(Shape::realistic, 10000);
  const std::vector<std::string> &large = folder(Shape::realistic, 100000);
  MemServer small_server(&small), large_server(&large);
  std::unique_ptr<char[]> out(new char[kOutCap]);
  std::vector<double> t_small, t_large;
  for (auto _ : state) {
    double t0 = bench::now_s();
    if (!list_once(&small_server.io, out.get(), kOutCap, &state)) break;
    double t1 = bench::now_s();
    if (!list_once(&large_server.io, out.get(), kOutCap, &state)) break;
    double t2 = bench::now_s();
    t_small.push_back(t1 - t0);
    t_large.push_back(t2 - t1);
    state.SetIterationTime(t2 - t0);
  }
  double per_small = bench::median(t_small) / 10000 * 1e9;
  double per_large = bench::median(t_large) / 100000 * 1e9;
  state.counters["ns_per_item_10k"] = per_small;
  state.counters["ns_per_item_100k"] = per_large;
  state.counters["per_item_ratio"] = per_small > 0 ? per_large / per_small : 0;
}
BENCHMARK(BM_ListLinearity)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(bench::min_time(2.0));

/* ----- target 3: peak memory ----------------------------------------------- */

// A /proc/self/status value in bytes ("VmRSS", "VmHWM"), or -1.
long long status_bytes(const char *key) {
  FILE *f = fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long long kb = -1;
  size_t klen = strlen(key);
  while (fgets(line, sizeof line, f)) {
    if (!strncmp(line, key, klen) && line[klen] == ':') kb = atoll(line + klen + 1);
  }
  fclose(f);
  return kb < 0 ? -1 : kb * 1024;
}

// Resets the peak resident size to the current one; false where unsupported.
bool reset_peak_rss() {
  FILE *f = fopen("/proc/self/clear_refs", "w");
  if (!f) return false;
  bool ok = fputs("5", f) >= 0;
  return fclose(f) == 0 && ok;
}

// One listing through the flat export without a caller buffer, so that the
// only copy of the answer is the thread's result.
void BM_ListPeakMemory(benchmark::State &state) {
  const std::vector<std::string> &pages = folder(Shape::realistic, 100000);
  MemServer server(&pages);
  lvemby_set_io(&server.io);
  double heap_ratio = 0, rss_ratio = 0, peak_heap = 0, rss_growth = 0, json = 0;
  for (auto _ : state) {
    lvemby_parse_items("{\"Items\":[]}", nullptr, 0);  // empties the result slot
    malloc_trim(0);
    bool rss_ok = reset_peak_rss();
    long long rss0 = status_bytes("VmRSS");
    g_in_use.store(0);
    g_peak.store(0);
    g_counting.store(true);
    int rc = lvemby_list(bench::kSettings, bench::kFolder, nullptr, 0);
    g_counting.store(false);
    long long hwm = status_bytes("VmHWM");
    if (rc != LVRCH_OK) {
      state.SkipWithError(lvemby_last_error());
      break;
    }
    json = (double)strlen(lvemby_result_json());
    peak_heap = (double)g_peak.load();
    rss_growth = rss_ok && hwm >= 0 && rss0 >= 0 ? (double)(hwm - rss0) : -1;
    heap_ratio = peak_heap / json;
    rss_ratio = rss_growth >= 0 ? rss_growth / json : -1;
  }
  lvemby_set_io(nullptr);
  lvemby_parse_items("{\"Items\":[]}", nullptr, 0);
  state.counters["json_MB"] = json / 1e6;
  state.counters["peak_heap_MB"] = peak_heap / 1e6;
  state.counters["heap_ratio"] = heap_ratio;
  state.counters["rss_growth_MB"] = rss_growth / 1e6;
  state.counters["rss_ratio"] = rss_ratio;
}
BENCHMARK(BM_ListPeakMemory)->Iterations(bench::runs(3))->Unit(benchmark::kMillisecond);

/* ----- target 4: eight threads --------------------------------------------- */

constexpr int kThreads = 8;

// Eight workers, each with its own transport and output; a round lets one
// or all of them list once (or read the pages' floor) between two barriers.
struct Crew {
  const std::vector<std::string> &pages;
  pthread_barrier_t start, done;
  std::atomic<int> active{0};  // how many workers list this round; 0 stops them
  std::atomic<bool> floor_only{false};
  std::atomic<bool> failed{false};
  std::vector<std::thread> workers;

  explicit Crew(const std::vector<std::string> &p) : pages(p) {
    pthread_barrier_init(&start, nullptr, kThreads + 1);
    pthread_barrier_init(&done, nullptr, kThreads + 1);
    for (int i = 0; i < kThreads; i++) workers.emplace_back([this, i] { work(i); });
  }
  ~Crew() {
    round(0);
    for (std::thread &t : workers) t.join();
    pthread_barrier_destroy(&start);
    pthread_barrier_destroy(&done);
  }

  void work(int me) {
    MemServer server(&pages);
    std::unique_ptr<char[]> out(new char[kOutCap]);
    memset(out.get(), 0, kOutCap);  // resident before the first round
    for (;;) {
      pthread_barrier_wait(&start);
      int n = active.load();
      if (n == 0) break;
      if (me < n && floor_only.load())
        bench::read_floor(pages);
      else if (me < n && !list_once(&server.io, out.get(), kOutCap, nullptr))
        failed.store(true);
      pthread_barrier_wait(&done);
    }
  }

  // Runs one round with `n` workers listing (or reading the floor); its
  // wall-clock time.
  double round(int n, bool floor = false) {
    floor_only.store(floor);
    active.store(n);
    double t0 = bench::now_s();
    pthread_barrier_wait(&start);
    if (n == 0) return 0;
    pthread_barrier_wait(&done);
    return bench::now_s() - t0;
  }
};

void BM_ListThreads(benchmark::State &state) {
  const std::vector<std::string> &pages = folder(Shape::realistic, 100000);
  Crew crew(pages);
  crew.round(kThreads);  // warm every worker once
  std::vector<double> one, all, floor_one, floor_all;
  for (auto _ : state) {
    one.push_back(crew.round(1));
    all.push_back(crew.round(kThreads));
    floor_one.push_back(crew.round(1, true));
    floor_all.push_back(crew.round(kThreads, true));
    state.SetIterationTime(all.back());
  }
  if (crew.failed.load()) state.SkipWithError("a listing failed");
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  double t1 = bench::median(one), t8 = bench::median(all);
  double scaling = t8 > 0 ? kThreads * t1 / t8 : 0;
  state.counters["cores"] = (double)cores;
  state.counters["one_thread_ms"] = t1 * 1e3;
  state.counters["eight_threads_ms"] = t8 * 1e3;
  state.counters["scaling"] = scaling;
  // The same for the floor alone: what the machine itself allows.
  double f8 = bench::median(floor_all);
  double floor_scaling = f8 > 0 ? kThreads * bench::median(floor_one) / f8 : 0;
  state.counters["floor_scaling"] = floor_scaling;
  // The listing's scaling as a share of what the machine allows the floor.
  state.counters["scaling_ratio"] = floor_scaling > 0 ? scaling / floor_scaling : 0;
  state.SetLabel(cores >= kThreads ? "8 listings at once over one alone"
                                   : "fewer than 8 cores: not judged");
}
BENCHMARK(BM_ListThreads)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(bench::min_time(2.0));

/* ----- target 5: a fresh process ------------------------------------------- */

const char kFreshArg[] = "--fresh-process";

// The cost of one step by the process's own accounts.
struct cost {
  double wall_s = 0, cpu_s = 0;
  long faults = 0;
};

double cpu_of(const rusage &r) {
  return (double)r.ru_utime.tv_sec + (double)r.ru_utime.tv_usec * 1e-6 + (double)r.ru_stime.tv_sec +
         (double)r.ru_stime.tv_usec * 1e-6;
}

template <class Step>
cost measured(Step step) {
  rusage r0, r1;
  getrusage(RUSAGE_SELF, &r0);
  double t0 = bench::now_s();
  step();
  double t1 = bench::now_s();
  getrusage(RUSAGE_SELF, &r1);
  return cost{t1 - t0, cpu_of(r1) - cpu_of(r0), r1.ru_minflt - r0.ru_minflt};
}

// The pages of a folder as a fresh process sees them: mapped from a file
// (so that building them leaves nothing in the process's heap, which then
// starts as a host's does) and handed out by an in-memory transport as
// malloc'ed copies, which the library takes over, or, with a free_buf,
// copies and hands back.
struct MappedPages {
  std::vector<std::pair<const char *, size_t>> pages;
  corvane_io io{this, get, MemServer::post, nullptr};

  static void release(void *, void *p) { free(p); }

  static int get(void *ctx, const char *url, char **body, long *code, char **err) {
    const MappedPages *m = (const MappedPages *)ctx;
    const char *at = strstr(url, "StartIndex=");
    size_t index = at ? (size_t)strtoull(at + 11, nullptr, 10) / bench::kPageSize : 0;
    *err = nullptr;
    *code = 200;
    if (!at || index >= m->pages.size()) {
      *code = 404;
      *body = (char *)calloc(1, 1);
      return *body ? 0 : -1;
    }
    const std::pair<const char *, size_t> &page = m->pages[index];
    *body = (char *)malloc(page.second + 1);
    if (!*body) return -1;
    memcpy(*body, page.first, page.second);
    (*body)[page.second] = '\0';
    return 0;
  }
};

// The 100000-item folder's pages written once to a file: their lengths in
// decimal, one a line, then a blank line and the pages one after another.
const char *pages_file() {
  static std::string path;
  if (!path.empty()) return path.c_str();
  char name[] = "/tmp/lvemby-bench-pages-XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) return nullptr;
  FILE *f = fdopen(fd, "w");
  const std::vector<std::string> &pages = folder(Shape::realistic, 100000);
  for (const std::string &p : pages) fprintf(f, "%zu\n", p.size());
  fputc('\n', f);
  for (const std::string &p : pages) fwrite(p.data(), 1, p.size(), f);
  if (fclose(f) != 0) return nullptr;
  path = name;
  atexit([] { unlink(path.c_str()); });
  return path.c_str();
}

// Maps the file of pages_file() into `m`; false when it cannot.
bool map_pages(const char *path, MappedPages *m) {
  FILE *f = fopen(path, "r");
  if (!f) return false;
  std::vector<size_t> sizes;
  size_t n, total = 0;
  char line[32];
  while (fgets(line, sizeof line, f) && line[0] != '\n' && sscanf(line, "%zu", &n) == 1) {
    sizes.push_back(n);
    total += n;
  }
  long start = ftell(f);
  fclose(f);
  int fd = open(path, O_RDONLY);
  if (fd < 0 || start < 0) return false;
  void *map = mmap(nullptr, (size_t)start + total, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return false;
  const char *p = (const char *)map + start;
  for (size_t size : sizes) {
    m->pages.emplace_back(p, size);
    p += size;
  }
  return true;
}

// This program run as a fresh process on the pages in `path`: lists them
// (`what` "list", or "list_copied" through a transport with free_buf:
// through the flat export, the answer left in the result slot as a host
// without a buffer reads it) or reads the floor ("floor") twice, and prints the cost of the first
// time and of the second: "wall cpu faults wall cpu faults". The pages are read through once first,
// so that their mapping's faults fall on neither.
int fresh_process(const char *what, const char *path) {
  MappedPages m;
  if (!map_pages(path, &m)) return 1;
  size_t sum = 0;
  for (const auto &page : m.pages)
    for (size_t i = 0; i < page.second; i += 4096) sum += (unsigned char)page.first[i];
  benchmark::DoNotOptimize(sum);
  if (!strcmp(what, "list_copied")) m.io.free_buf = MappedPages::release;
  lvemby_set_io(&m.io);
  bool floor = !strcmp(what, "floor");
  bool ok = true;
  auto step = [&] {
    if (!floor) {
      ok = ok && lvemby_list(bench::kSettings, bench::kFolder, nullptr, 0) == LVRCH_OK;
      return;
    }
    for (const auto &page : m.pages) {
      yyjson_doc *doc = yyjson_read_opts((char *)page.first, page.second, 0, nullptr, nullptr);
      benchmark::DoNotOptimize(doc);
      yyjson_doc_free(doc);
    }
  };
  cost first = measured(step), second = measured(step);
  if (!ok) {
    fprintf(stderr, "%s\n", lvemby_last_error());
    return 1;
  }
  printf("%.6f %.6f %ld %.6f %.6f %ld\n", first.wall_s, first.cpu_s, first.faults, second.wall_s,
         second.cpu_s, second.faults);
  return 0;
}

// Runs this program as a fresh process for `what`; false when it failed.
bool spawn_fresh(const char *what, cost *first, cost *second) {
  const char *path = pages_file();
  if (!path) return false;
  int fds[2];
  if (pipe(fds)) return false;
  posix_spawn_file_actions_t acts;
  posix_spawn_file_actions_init(&acts);
  posix_spawn_file_actions_adddup2(&acts, fds[1], 1);
  posix_spawn_file_actions_addclose(&acts, fds[0]);
  char self[] = "/proc/self/exe";
  char arg[sizeof kFreshArg];
  memcpy(arg, kFreshArg, sizeof arg);
  std::string which = what, file = path;
  char *argv[] = {self, arg, which.data(), file.data(), nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, self, &acts, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&acts);
  close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; rc == 0 && (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, (size_t)n);
  close(fds[0]);
  int status = 0;
  if (rc != 0 || waitpid(pid, &status, 0) != pid || status != 0) return false;
  return sscanf(out.c_str(), "%lf %lf %ld %lf %lf %ld", &first->wall_s, &first->cpu_s,
                &first->faults, &second->wall_s, &second->cpu_s, &second->faults) == 6;
}

// A fresh process's first listing (its wall time is the iteration's) and
// its second, beside a fresh process's first reading of the floor; each
// round runs both processes, medians over the rounds. `what` is the
// transport's kind (see fresh_process).
void BM_ListFreshProcess(benchmark::State &state, const char *what) {
  std::vector<double> list_ms, list_cpu_ms, list_faults, warm_ms, warm_faults, floor_ms,
      floor_faults;
  for (auto _ : state) {
    cost lf, ls, ff, fs;
    if (!spawn_fresh("floor", &ff, &fs) || !spawn_fresh(what, &lf, &ls)) {
      state.SkipWithError("a fresh process failed");
      break;
    }
    list_ms.push_back(lf.wall_s * 1e3);
    list_cpu_ms.push_back(lf.cpu_s * 1e3);
    list_faults.push_back((double)lf.faults);
    warm_ms.push_back(ls.wall_s * 1e3);
    warm_faults.push_back((double)ls.faults);
    floor_ms.push_back(ff.wall_s * 1e3);
    floor_faults.push_back((double)ff.faults);
    state.SetIterationTime(lf.wall_s);
  }
  double f = bench::median(floor_ms), l = bench::median(list_ms);
  state.counters["fresh_ms"] = l;
  state.counters["fresh_cpu_ms"] = bench::median(list_cpu_ms);
  state.counters["fresh_faults"] = bench::median(list_faults);
  state.counters["second_ms"] = bench::median(warm_ms);
  state.counters["second_faults"] = bench::median(warm_faults);
  state.counters["floor_fresh_ms"] = f;
  state.counters["floor_fresh_faults"] = bench::median(floor_faults);
  state.counters["ratio_fresh"] = f > 0 ? l / f : 0;
}
BENCHMARK_CAPTURE(BM_ListFreshProcess, taken_over, "list")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::runs(5));
BENCHMARK_CAPTURE(BM_ListFreshProcess, copied, "list_copied")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::runs(5));

}  // namespace

int main(int argc, char **argv) {
  if (argc == 4 && !strcmp(argv[1], kFreshArg)) return fresh_process(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
