// tracing_io.h - the example host's transport: another corvane_io table
// (libcurl's) wrapped so that every answer moves the progress line on and,
// with `verbose`, is traced on stderr with its URL redacted by the plug-in.
#ifndef LVEMBY_TOOLS_TRACING_IO_H
#define LVEMBY_TOOLS_TRACING_IO_H

#include "corvane-io.h"
#include "host_terminal.h"

struct tracing_io {
  corvane_io inner;                        // the transport that does the work
  const char *(*redact)(const char *url);  // lvemby_redact; null hides traced URLs
  bool verbose;                            // trace every request on stderr
  progress_line *progress;                 // told of every answer
};

// A transport table whose ctx is `t`, which must outlive its use. Requests,
// answers and frees all go to t->inner unchanged.
corvane_io tracing_io_table(tracing_io *t);

// A curl_io_options note callback: clears the progress line (`ctx`) and
// prints the transport's report of a retry or redirect on stderr.
void tracing_io_note(void *ctx, const char *line);

#endif
