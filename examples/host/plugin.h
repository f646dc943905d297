// plugin.h - loads libcorvane-lumiview-emby-client.so at run time, as a media
// player host does, and looks up its handler table and flat exports.
#ifndef LVEMBY_EXAMPLE_HOST_PLUGIN_H
#define LVEMBY_EXAMPLE_HOST_PLUGIN_H

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "lvrch.h"

#define LVEMBY_PLUGIN_FILE "libcorvane-lumiview-emby-client.so"

// The plug-in's entry points. `handler` is always set after a successful
// load; a flat export the library lacks stays null.
struct plugin {
  void *dl = nullptr;
  std::string path;  // what was handed to dlopen
  const lvrch_handler *handler = nullptr;

  const char *(*version)(void) = nullptr;
  const char *(*result_json)(void) = nullptr;
  const char *(*last_error)(void) = nullptr;
  const char *(*redact)(const char *url) = nullptr;
  const char *(*full_url)(const char *settings) = nullptr;
  int (*validate)(const char *settings, char *out, int cap) = nullptr;
  int (*list)(const char *settings, const char *folder, char *out, int cap) = nullptr;
  int (*stream_url)(const char *settings, const char *entry, char *out, int cap) = nullptr;
  int (*set_io)(const corvane_io *io) = nullptr;
  int (*use_fake)(void) = nullptr;
  void (*fake_reset)(void) = nullptr;
  int (*fake_set)(const char *method, const char *url, int code, const char *body) = nullptr;
  int (*fake_calls)(const char *method, const char *url) = nullptr;
  const char *(*fake_last_url)(void) = nullptr;
  void (*forget_tokens)(void) = nullptr;
};

// The outcome of one operation: its status, its JSON document (the result,
// or the error envelope) and, on failure, the library's message.
struct plugin_result {
  int rc = LVRCH_OK;
  std::string error;

  // The document. A result larger than the first buffer is not copied: it
  // is read where the plug-in put it (lvemby_result_json()), and is valid
  // until the calling thread's next call into the plug-in.
  std::string_view json() const { return kept ? std::string_view(kept, kept_len) : held; }
  // Makes `doc` the document, held by the result.
  void set_json(std::string doc) {
    held = std::move(doc);
    kept = nullptr;
    kept_len = 0;
  }

  const char *kept = nullptr;  // the plug-in's text, or null for `held`
  size_t kept_len = 0;
  std::string held;
};

// Runs one operation, `op(out, cap)` being a handler-table entry or a flat
// export bound to its arguments. A result larger than the first buffer is
// read whole from lvemby_result_json() (or, without that export, the
// operation is run again with a larger buffer).
template <typename Op>
plugin_result plugin_call(const plugin &p, Op op);

// Loads the plug-in. With a non-empty `explicit_path` only that file is
// tried. Otherwise, in order: the plug-in next to the running executable,
// in ../lib (and the configured library directory) relative to it, and
// last the dynamic linker's default search by file name. The library is
// never unloaded. Returns false with the reason in *err.
bool plugin_load(const std::string &explicit_path, plugin *p, std::string *err);

// Part of plugin_call: false means "run again with a larger buffer".
bool plugin_call_finish(const plugin &p, int rc, const char *buf, size_t cap, plugin_result *r);

template <typename Op>
plugin_result plugin_call(const plugin &p, Op op) {
  plugin_result r;
  // Not filled in advance: only the pages that the plug-in writes (its NUL
  // at least) take memory.
  size_t cap = 1u << 20;
  std::unique_ptr<char[]> buf(new char[cap]);
  for (;;) {
    buf[0] = '\0';
    int rc = op(buf.get(), static_cast<int>(cap));
    if (plugin_call_finish(p, rc, buf.get(), cap, &r)) return r;
    cap *= 4;  // no lvemby_result_json: try again larger
    buf.reset(new char[cap]);
  }
}

// The symbolic name of a status code, e.g. "LVRCH_E_AUTH".
const char *plugin_status_name(int rc);

#endif
