// tracing_io.h - the example host's transport: another corvane_io table
// (libcurl's) wrapped so that every answer moves the progress line on and,
// with `verbose`, is traced on stderr with its URL redacted by the plug-in.
// Every secret a request carries (the token or key of its URL, the password
// of a log-in body) and every token an answer hands out is remembered for
// mask_secrets (host_secrets.h) before the request goes out.
#ifndef LVEMBY_EXAMPLE_HOST_TRACING_IO_H
#define LVEMBY_EXAMPLE_HOST_TRACING_IO_H

#include <string>

#include "corvane-io.h"
#include "curl_io.h"
#include "host_terminal.h"

struct tracing_io {
  corvane_io inner;                        // the transport that does the work
  const char *(*redact)(const char *url);  // lvemby_redact; null hides traced URLs
  bool verbose;                            // trace every request on stderr
  progress_line *progress;                 // told of every answer
  // The method and path of the latest request ("GET /Items"), for the
  // report of a cancellation.
  std::string latest;
  // What made the latest failed request fail (curl_io_last_failure); the
  // host sets it back to none before each operation.
  curl_io_failure failure = curl_io_failure::none;
};

// A transport table whose ctx is `t`, which must outlive its use. Requests,
// answers and frees all go to t->inner unchanged.
corvane_io tracing_io_table(tracing_io *t);

// A curl_io_options note callback: clears the progress line (`ctx`) and
// prints the transport's report of a retry or redirect on stderr, masked.
void tracing_io_note(void *ctx, const char *line);

#endif
