// The built-in transport. The plug-in carries no HTTP stack of its own: the
// host always supplies the transport, so there is no table to return.
#include "lvemby_internal.h"

const corvane_io *lvemby_io_curl(void) { return nullptr; }
