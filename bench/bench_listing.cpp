// Listing throughput: a folder of 100000 items served as 200 pages of 500 by
// the fake transport and listed through lvemby_list with an API key, and the
// item-list export on one 500-item page. Reports items and output bytes per
// second; the "iterations:1" run serves peak-RSS measurements of a single
// listing.
#include <benchmark/benchmark.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "lvrch.h"

namespace {

const char *kSettings = "{\"FullUrl\":\"http://nas:8096\",\"APIKey\":\"benchkey\"}";
const char *kFolder = "7";
constexpr int kPageSize = 500;
constexpr int kPages = 200;
constexpr int kItems = kPageSize * kPages;
// Room for the listing's JSON; left uninitialised so that only the bytes the
// library writes become resident.
constexpr int kOutCap = 96 << 20;

// A film as Emby describes it, with the fields that a listing asks for.
void append_item(std::string &s, int id) {
  std::string n = std::to_string(id);
  s += "{\"Name\":\"Film number " + n + "\",\"Id\":\"" + n + "\",\"ParentId\":\"7\"";
  s += ",\"Type\":\"Movie\",\"MediaType\":\"Video\",\"Container\":\"mkv\"";
  s += ",\"Size\":" + std::to_string(1000000000LL + id);
  s += ",\"ProductionYear\":" + std::to_string(1950 + id % 70);
  s += ",\"ProviderIds\":{\"Imdb\":\"tt" + n + "\",\"Tmdb\":\"" + n + "\"},\"IsFolder\":false}";
}

std::string page_body(int first, int total) {
  std::string s = "{\"Items\":[";
  for (int i = first; i < first + kPageSize; i++) {
    if (i > first) s += ",";
    append_item(s, i);
  }
  return s + "],\"TotalRecordCount\":" + std::to_string(total) + "}";
}

std::string page_url(int start) {
  return std::string("http://nas:8096/Items?ParentId=") + kFolder +
         "&Fields=ParentId%2CProductionYear%2CSize%2CProviderIds%2CContainer"
         "&SortBy=SortName&SortOrder=Ascending&StartIndex=" +
         std::to_string(start) + "&Limit=500&api_key=benchkey";
}

// Scripts the 200 pages into the fake transport once per process; returns
// the bytes of all page bodies.
size_t serve_folder() {
  static size_t served = [] {
    size_t bytes = 0;
    lvemby_fake_reset();
    for (int p = 0; p < kPages; p++) {
      int start = p * kPageSize;
      std::string body = page_body(start + 1, kItems);
      bytes += body.size();
      lvemby_fake_set("GET", page_url(start).c_str(), 200, body.c_str());
    }
    lvemby_use_fake();
    return bytes;
  }();
  return served;
}

void BM_ListFolder100k(benchmark::State &state) {
  size_t served = serve_folder();
  std::unique_ptr<char[]> out(new char[kOutCap]);
  size_t bytes = 0;
  for (auto _ : state) {
    int rc = lvemby_list(kSettings, kFolder, out.get(), kOutCap);
    if (rc != LVRCH_OK) {
      state.SkipWithError(lvemby_last_error());
      break;
    }
    bytes = strlen(out.get());
    benchmark::DoNotOptimize(out.get());
  }
  state.SetItemsProcessed(state.iterations() * kItems);
  state.SetBytesProcessed(state.iterations() * (int64_t)bytes);
  state.counters["json_bytes"] = (double)bytes;
  state.counters["served_bytes"] = (double)served;
}
BENCHMARK(BM_ListFolder100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListFolder100k)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ParseItemsPage(benchmark::State &state) {
  const std::string body = page_body(1, kPageSize);
  std::vector<char> out(1 << 20);
  size_t bytes = 0;
  for (auto _ : state) {
    int rc = lvemby_parse_items(body.c_str(), out.data(), (int)out.size());
    if (rc != LVRCH_OK) {
      state.SkipWithError(lvemby_last_error());
      break;
    }
    bytes = strlen(out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kPageSize);
  state.SetBytesProcessed(state.iterations() * (int64_t)bytes);
  state.counters["json_bytes"] = (double)bytes;
}
BENCHMARK(BM_ParseItemsPage);

}  // namespace

BENCHMARK_MAIN();
