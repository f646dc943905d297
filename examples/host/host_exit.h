// host_exit.h - the example host's exit statuses, one per class of outcome
// (listed in --help and in examples/host/README.md; the integration tests check
// them), and the class of each status of the library.
#ifndef LVEMBY_EXAMPLE_HOST_HOST_EXIT_H
#define LVEMBY_EXAMPLE_HOST_HOST_EXIT_H

#include "lvrch.h"

const int kExitOk = 0;
const int kExitFailed = 1;       // a failure of no class below (an unsupported operation, a fault)
const int kExitUsage = 2;        // bad command line, shell line or settings input
const int kExitSetup = 3;        // the plug-in or libcurl could not be set up
const int kExitSettings = 4;     // the plug-in refused the settings
const int kExitAuth = 5;         // the server refused the credentials
const int kExitNotFound = 6;     // no such item or folder
const int kExitNetwork = 7;      // no answer: connection, time-out, 5xx
const int kExitRateLimited = 8;  // the server said "too many requests"
const int kExitBadAnswer = 9;    // the server answered something Emby would not
const int kExitWrite = 10;       // the result or the --save file could not be written
const int kExitHangUp = 129;     // stopped by SIGHUP: the terminal went away (128 + SIGHUP)
const int kExitCancelled = 130;  // stopped by SIGINT or SIGTERM (128 + SIGINT, as shells do)

// The class of each status an operation of the library can return.
struct exit_class {
  int status;  // LVRCH_OK or an LVRCH_E_* code
  int exit;    // the host's exit status for it
};

inline constexpr exit_class kExitClasses[] = {
    {LVRCH_OK, kExitOk},
    {LVRCH_E_CONFIG, kExitSettings},
    {LVRCH_E_AUTH, kExitAuth},
    {LVRCH_E_NOTFOUND, kExitNotFound},
    {LVRCH_E_NETWORK, kExitNetwork},
    {LVRCH_E_RATE, kExitRateLimited},
    {LVRCH_E_PROTOCOL, kExitBadAnswer},
    {LVRCH_E_NOTSUPPORTED, kExitFailed},
    {LVRCH_E_REFUSED_WRITE, kExitFailed},
    {LVRCH_E_BUFFER, kExitFailed},
};

// The exit status for the library status `status`: its row above, and
// kExitFailed for a status the table does not know.
inline int exit_status_for(int status) {
  for (const exit_class &c : kExitClasses)
    if (c.status == status) return c.exit;
  return kExitFailed;
}

#endif
