// curl_io.h - a corvane_io transport table backed by libcurl.
//
// One easy handle per thread, created on the thread's first request, reused
// for every later one (so connections are kept alive) and cleaned up when the
// thread ends. curl_global_init runs once, on the first use.
//
// The table's ctx points at a curl_io_options that must stay alive, and
// unchanged, as long as the table is in use.
#ifndef LVEMBY_TOOLS_CURL_IO_H
#define LVEMBY_TOOLS_CURL_IO_H

#include <string>

#include "corvane-io.h"

struct curl_io_options {
  std::string ca_file;             // CA bundle for TLS verification; empty: libcurl's default
  bool insecure = false;           // turn TLS certificate and host name verification off
  bool follow_redirects = false;   // follow 3xx answers (at most 5, http and https only)
  long connect_timeout_ms = 10000; // connection set-up limit
  long timeout_ms = 120000;        // whole-request limit
  size_t max_body = 256u << 20;    // larger answers fail with a transport error
};

// Runs curl_global_init once for the process. Returns false (and says why in
// *err) when libcurl cannot be initialised; the tables then fail every request.
bool curl_io_init(std::string *err);

// A transport table for `opts` (ctx = opts). Safe to use from any number of
// threads at once.
corvane_io curl_io_table(const curl_io_options *opts);

// Releases the calling thread's easy handle now instead of at thread exit.
void curl_io_thread_cleanup();

#endif
