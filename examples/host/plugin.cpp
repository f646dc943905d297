// plugin.cpp - run-time loading of the plug-in (see plugin.h).
#include "plugin.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#ifndef LVEMBY_HOST_LIBDIR_REL
#define LVEMBY_HOST_LIBDIR_REL "../lib"
#endif

namespace {

std::string self_dir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  buf[n] = '\0';
  std::string path(buf);
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

template <typename T>
void bind(void *dl, const char *name, T *fn) {
  *fn = reinterpret_cast<T>(dlsym(dl, name));
}

}  // namespace

bool plugin_load(const std::string &explicit_path, plugin *p, std::string *err) {
  std::vector<std::string> candidates;
  if (!explicit_path.empty()) {
    // dlopen searches the library path for a name without a slash.
    candidates.push_back(explicit_path.find('/') == std::string::npos ? "./" + explicit_path
                                                                      : explicit_path);
  } else {
    std::string dir = self_dir();
    if (!dir.empty()) {
      const char *rel[] = {".", "../lib", LVEMBY_HOST_LIBDIR_REL};
      for (const char *r : rel) {
        std::string c = dir + "/" + r + "/" LVEMBY_PLUGIN_FILE;
        if (exists(c)) {
          candidates.push_back(c);
          break;
        }
      }
    }
    candidates.push_back(LVEMBY_PLUGIN_FILE);
  }

  std::string why;
  for (const std::string &c : candidates) {
    void *dl = dlopen(c.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!dl) {
      const char *e = dlerror();
      why = e ? e : ("cannot load " + c);
      continue;
    }
    dlerror();
    const lvrch_handler *(*get)(void) = nullptr;
    bind(dl, "lvrch_get", &get);
    const lvrch_handler *h = get ? get() : nullptr;
    if (!h || !h->validate || !h->list || !h->stream_url) {
      why = c + ": no usable lvrch_get handler table";
      dlclose(dl);
      continue;
    }
    p->dl = dl;
    p->path = c;
    p->handler = h;
    bind(dl, "lvemby_version", &p->version);
    bind(dl, "lvemby_result_json", &p->result_json);
    bind(dl, "lvemby_last_error", &p->last_error);
    bind(dl, "lvemby_redact", &p->redact);
    bind(dl, "lvemby_full_url", &p->full_url);
    bind(dl, "lvemby_validate", &p->validate);
    bind(dl, "lvemby_list", &p->list);
    bind(dl, "lvemby_stream_url", &p->stream_url);
    bind(dl, "lvemby_set_io", &p->set_io);
    bind(dl, "lvemby_use_fake", &p->use_fake);
    bind(dl, "lvemby_fake_reset", &p->fake_reset);
    bind(dl, "lvemby_fake_set", &p->fake_set);
    bind(dl, "lvemby_fake_calls", &p->fake_calls);
    bind(dl, "lvemby_fake_last_url", &p->fake_last_url);
    bind(dl, "lvemby_forget_tokens", &p->forget_tokens);
    return true;
  }
  if (err) *err = why;
  return false;
}

namespace {

struct status_row {
  int rc;
  const char *name;
};

const status_row kStatusNames[] = {
    {LVRCH_OK, "LVRCH_OK"},
    {LVRCH_E_AUTH, "LVRCH_E_AUTH"},
    {LVRCH_E_NOTFOUND, "LVRCH_E_NOTFOUND"},
    {LVRCH_E_RATE, "LVRCH_E_RATE"},
    {LVRCH_E_NETWORK, "LVRCH_E_NETWORK"},
    {LVRCH_E_PROTOCOL, "LVRCH_E_PROTOCOL"},
    {LVRCH_E_NOTSUPPORTED, "LVRCH_E_NOTSUPPORTED"},
    {LVRCH_E_REFUSED_WRITE, "LVRCH_E_REFUSED_WRITE"},
    {LVRCH_E_CONFIG, "LVRCH_E_CONFIG"},
    {LVRCH_E_BUFFER, "LVRCH_E_BUFFER"},
};

}  // namespace

const char *plugin_status_name(int rc) {
  for (const status_row &row : kStatusNames)
    if (row.rc == rc) return row.name;
  return "LVRCH_E_UNKNOWN";
}

bool plugin_call_finish(const plugin &p, int rc, const char *buf, size_t cap, plugin_result *r) {
  if (rc == LVRCH_E_BUFFER) {
    // A success that did not fit: the whole document is the thread's last
    // result, read there (a listing's 26 MB are not copied once more).
    const char *full = p.result_json ? p.result_json() : nullptr;
    if (full && *full) {
      r->rc = LVRCH_OK;
      r->set_json("");
      r->kept = full;
      r->kept_len = strlen(full);
      r->error.clear();
      return true;
    }
    // Without the export, grow and run again, up to 1 GiB: beyond that the
    // library's own E_BUFFER answer is the result.
    if (!p.result_json && cap < (1u << 30)) return false;
  }
  r->rc = rc;
  r->set_json(buf);
  r->error = rc == LVRCH_OK ? "" : (p.last_error ? p.last_error() : "");
  return true;
}
