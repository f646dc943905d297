/* Compiles the public headers as C; the build fails on any warning. */
#include "corvane-io.h"
#include "lvrch.h"

int lvemby_c_headers_probe(void);

int lvemby_c_headers_probe(void) {
  corvane_io io = {0, 0, 0, 0};
  char *enc = corvane_percent_encode("a b");
  int ok = enc != NULL && io.ctx == NULL && LVRCH_E_BUFFER == -9;
  free(enc);
  return ok && sizeof(lvrch_handler) > 0;
}
