// demo_library.h - the example host's demo: a small media library served by
// the plug-in's own scripted fake transport, no server needed.
#ifndef LVEMBY_EXAMPLE_HOST_DEMO_LIBRARY_H
#define LVEMBY_EXAMPLE_HOST_DEMO_LIBRARY_H

#include <cstdio>

#include "plugin.h"

// Scripts the fake transport with the demo library and runs validate, a
// top-level listing, two folder listings and a stream resolution through the
// flat exports, printing each result to `out` (the documents themselves with
// `json`). Returns the process exit code: 0 when every step succeeded.
int run_demo(const plugin &p, FILE *out, bool json);

#endif
