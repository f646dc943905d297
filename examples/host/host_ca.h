// host_ca.h - the example host's check of a --ca-file before libcurl is
// given it: libcurl would only find a bad file at the first request. The
// certificates are read by OpenSSL, as libcurl's OpenSSL reads them.
#ifndef LVEMBY_EXAMPLE_HOST_HOST_CA_H
#define LVEMBY_EXAMPLE_HOST_HOST_CA_H

#include <string>

// The --ca-file value `file`, once it is known to be a readable PEM file
// every certificate of which loads as X.509; otherwise the host ends with a
// usage error naming `opt` (the option as typed).
std::string ca_file(const std::string &opt, const std::string &file);

#endif
