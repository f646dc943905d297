// host_exit.h - the example host's exit statuses (listed in --help and in
// tools/README.md; the integration tests check them).
#ifndef LVEMBY_TOOLS_HOST_EXIT_H
#define LVEMBY_TOOLS_HOST_EXIT_H

const int kExitOk = 0;
const int kExitFailed = 1;       // the plug-in reported a failure
const int kExitUsage = 2;        // bad command line, shell line or settings input
const int kExitSetup = 3;        // the plug-in or libcurl could not be set up
const int kExitWrite = 10;       // the result or the --save file could not be written
const int kExitCancelled = 130;  // stopped by SIGINT or SIGTERM (128 + SIGINT, as shells do)

#endif
