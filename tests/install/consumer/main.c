/* Links the installed plug-in and calls a few exports. */
#include <stdio.h>
#include <string.h>

#include "lvrch.h"

int main(void) {
  const lvrch_handler *h = lvrch_get();
  char out[64];
  int rc = h->download(NULL, "{}", "{}", out, (int)sizeof out);
  if (strcmp(h->runtime_type, "EMBY") != 0 || rc != LVRCH_E_NOTSUPPORTED ||
      strcmp(lvemby_version(), "1.0.1") != 0) {
    fprintf(stderr, "unexpected answers from the installed plug-in\n");
    return 1;
  }
  puts(out);
  return 0;
}
