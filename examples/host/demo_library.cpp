// demo_library.cpp - the scripted demo library (see demo_library.h).
//
// The fake transport answers exact URLs only, so every route below is the
// request the plug-in sends for these settings: the public server probe and
// the log-in of the validation, one page per listing (each folder holds
// fewer items than a page, every item naming its folder as parent, so no
// existence check follows), and the item lookup and PlaybackInfo GET of the
// stream resolution. The page size and the Fields lists of those requests
// are the plug-in's own constants, taken from its internal header (which
// links nothing: the host still reaches the plug-in through dlopen alone).
#include "demo_library.h"

#include <stdlib.h>

#include <string>
#include <vector>

#include "host_exit.h"
#include "host_output.h"
#include "lvemby_internal.h"

namespace {

const char *const kBase = "http://emby.example:8096";
const char *const kServerId = "7d2f4c1a9b3e4f6a8c0d1e2f3a4b5c6d";
const char *const kUserId = "5f1c2e3d4b5a69788796a5b4c3d2e1f0";
const char *const kToken = "demo-access-token-4b1d9e";
// The device id the plug-in derives for user demo at kBase (the settings
// carry no DeviceId): "lv-" and FNV-1a of "http://emby.example:8096\ndemo".
const char *const kDeviceId = "lv-9d583bac8752c212";
const char *const kSettings =
    "{\"RuntimeType\":\"EMBY\",\"FullUrl\":\"http://emby.example:8096\","
    "\"UserName\":\"demo\",\"Password\":\"correct horse\"}";

struct demo_item {
  const char *id;
  const char *parent;  // null: the top level
  const char *name;
  const char *type;
  bool folder;
  int year;        // 0: none
  long long size;  // -1: none
  const char *container;
  const char *imdb;
  const char *tmdb;
};

// Each folder in the order the server sorts it (by SortName, which drops a
// leading article): folders and files mixed, as Emby sends them.
const demo_item kItems[] = {
    {"11", nullptr, "Films", "CollectionFolder", true, 0, -1, nullptr, nullptr, nullptr},
    {"13", nullptr, "Home Videos", "CollectionFolder", true, 0, -1, nullptr, nullptr, nullptr},
    {"12", nullptr, "TV Shows", "CollectionFolder", true, 0, -1, nullptr, nullptr, nullptr},

    {"101", "11", "Am\xC3\xA9lie", "Movie", false, 2001, 1503238553LL, "mkv", "tt0211915", "194"},
    {"102", "11", "Blade Runner", "Movie", false, 1982, 2040109465LL, "mkv", "tt0083658", "78"},
    {"103", "11", "Metropolis", "Movie", false, 1927, 734003200LL, "mp4", "tt0017136", "19"},
    {"104", "11", "Seven Samurai", "Movie", false, 1954, 3758096384LL, "mkv", "tt0047478", "346"},
    {"110", "11", "Trailers", "Folder", true, 0, -1, nullptr, nullptr, nullptr},

    {"201", "12", "The Lighthouse Keepers", "Series", true, 2019, -1, nullptr, "tt9000201",
     "90201"},
    {"211", "201", "S01E01 - Arrival", "Episode", false, 2019, 912680550LL, "mkv", nullptr,
     nullptr},
    {"212", "201", "S01E02 - The Long Night", "Episode", false, 2019, 897581056LL, "mkv", nullptr,
     nullptr},
    {"213", "201", "S01E03 - Thaw", "Episode", false, 2019, 934281216LL, "mkv", nullptr, nullptr},
};

// One item as Emby writes it in an /Items page.
std::string emby_item(const demo_item &it) {
  std::string j = "{\"Name\":" + json_quote(it.name) + ",\"ServerId\":\"" + kServerId +
                  "\",\"Id\":\"" + it.id + "\",\"Type\":\"" + it.type +
                  "\",\"IsFolder\":" + (it.folder ? "true" : "false") + ",\"ParentId\":\"" +
                  (it.parent ? it.parent : "1") + "\"";
  if (!it.folder) j += ",\"MediaType\":\"Video\"";
  if (it.container) j += std::string(",\"Container\":\"") + it.container + "\"";
  if (it.size >= 0) j += ",\"Size\":" + std::to_string(it.size);
  if (it.year) j += ",\"ProductionYear\":" + std::to_string(it.year);
  if (it.imdb || it.tmdb) {
    j += ",\"ProviderIds\":{";
    if (it.imdb) j += std::string("\"Imdb\":\"") + it.imdb + "\"";
    if (it.imdb && it.tmdb) j += ",";
    if (it.tmdb) j += std::string("\"Tmdb\":\"") + it.tmdb + "\"";
    j += "}";
  }
  return j + "}";
}

std::string page_of(const char *parent) {
  std::string items;
  size_t n = 0;
  for (const demo_item &it : kItems) {
    bool here = parent ? (it.parent && std::string(it.parent) == parent) : !it.parent;
    if (!here) continue;
    if (n++) items += ",";
    items += emby_item(it);
  }
  return "{\"Items\":[" + items + "],\"TotalRecordCount\":" + std::to_string(n) +
         ",\"StartIndex\":0}";
}

const demo_item *find(const char *id) {
  for (const demo_item &it : kItems) {
    if (std::string(it.id) == id) return &it;
  }
  return nullptr;
}

// A "Fields" list as a request carries it, percent-encoded.
std::string fields_value(const char *fields) {
  char *enc = corvane_percent_encode(fields);
  std::string s = enc ? enc : "";
  free(enc);
  return s;
}

std::string page_url(const char *parent) {
  std::string u = std::string(kBase) + "/Items?UserId=" + kUserId;
  if (parent) u += std::string("&ParentId=") + parent;
  return u + "&Fields=" + fields_value(LVEMBY_LIST_FIELDS) +
         "&SortBy=SortName&SortOrder=Ascending&StartIndex=0&Limit=" +
         std::to_string(LVEMBY_PAGE_SIZE) + "&api_key=" + kToken;
}

bool script(const plugin &p) {
  const std::string base = kBase;
  bool ok = true;
  auto route = [&](const char *method, const std::string &url, const std::string &body) {
    ok = ok && p.fake_set(method, url.c_str(), 200, body.c_str()) == LVRCH_OK;
  };
  p.fake_reset();
  route("GET", base + "/System/Info/Public",
        std::string("{\"LocalAddress\":\"http://192.168.1.20:8096\",\"ServerName\":\"Living "
                    "Room\",\"Version\":\"4.8.10.0\",\"ProductName\":\"Emby Server\","
                    "\"OperatingSystem\":\"Linux\",\"Id\":\"") +
            kServerId + "\",\"StartupWizardCompleted\":true}");
  route("POST",
        base +
            "/Users/AuthenticateByName?X-Emby-Client=com.corvaneinc.lumiview"
            "&X-Emby-Device-Name=NativeClient&X-Emby-Device-Id=" +
            kDeviceId + "&X-Emby-Client-Version=1.0",
        std::string("{\"User\":{\"Name\":\"demo\",\"ServerId\":\"") + kServerId + "\",\"Id\":\"" +
            kUserId + "\",\"HasPassword\":true},\"AccessToken\":\"" + kToken +
            "\",\"ServerId\":\"" + kServerId + "\"}");
  for (const char *parent : {static_cast<const char *>(nullptr), "11", "201"})
    route("GET", page_url(parent), page_of(parent));

  const demo_item *film = find("101");
  route("GET",
        base + "/Items?UserId=" + kUserId + "&Ids=" + film->id +
            "&Fields=" + fields_value(LVEMBY_LOOKUP_FIELDS) + "&api_key=" + kToken,
        "{\"Items\":[" + emby_item(*film) + "],\"TotalRecordCount\":1}");
  route("GET",
        base + "/Items/" + film->id + "/PlaybackInfo?UserId=" + kUserId + "&api_key=" + kToken,
        std::string("{\"MediaSources\":[{\"Protocol\":\"File\",\"Id\":"
                    "\"e41f6b8a0c2d4e1fa3b5c7d9e1f30101\",\"Type\":\"Default\",\"Container\":\"") +
            film->container + "\",\"Size\":" + std::to_string(film->size) +
            ",\"Name\":" + json_quote(film->name) +
            ",\"SupportsDirectStream\":true}],\"PlaybackSessionId\":\"3c9d1e\"}");
  return ok;
}

}  // namespace

int run_demo(const plugin &p, FILE *out, bool json) {
  if (!p.use_fake || !p.fake_reset || !p.fake_set || !p.validate || !p.list || !p.stream_url) {
    say(p.path + " lacks the fake transport or the flat exports");
    return kExitSetup;
  }
  if (!script(p) || p.use_fake() != LVRCH_OK) {
    say("cannot script the fake transport");
    return kExitSetup;
  }
  if (!json) {
    fprintf(out,
            "Demo: %s %s answering from its scripted fake transport (no server is "
            "contacted).\nServer %s, user demo.\n",
            LVEMBY_PLUGIN_FILE, p.version ? p.version() : "", kBase);
  }

  struct step {
    const char *title;
    op_kind kind;
    const char *arg;
  };
  const step steps[] = {
      {"validate", op_kind::validate, nullptr},
      {"list (top level)", op_kind::list, ""},
      {"list 11 (Films)", op_kind::list, "11"},
      {"list 201 (The Lighthouse Keepers)", op_kind::list, "201"},
      {"stream {\"id\":\"101\"} (Am\xC3\xA9lie)", op_kind::stream, "{\"id\":\"101\"}"},
  };
  int failed = 0;
  for (const step &s : steps) {
    if (!json) fprintf(out, "\n== %s ==\n", s.title);
    plugin_result r = plugin_call(p, [&](char *buf, int cap) {
      switch (s.kind) {
        case op_kind::validate:
          return p.validate(kSettings, buf, cap);
        case op_kind::list:
          return p.list(kSettings, s.arg, buf, cap);
        default:
          return p.stream_url(kSettings, s.arg, buf, cap);
      }
    });
    if (!print_result(out, s.kind, r, json)) {
      failed++;
      if (p.fake_last_url) say(std::string("last request: ") + p.fake_last_url());
    }
  }
  return failed ? kExitFailed : kExitOk;
}
