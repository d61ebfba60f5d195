#pragma once
// The TLS side of the listener: protocol versions, suites, and the operator's
// certificate and key.
#include <boost/asio/ssl/context.hpp>

#include "http/tls_files.h"

namespace collector {

// TLS 1.2 with forward-secret AEAD suites only, or TLS 1.3 (whose suites are
// all AEAD). Throws std::runtime_error naming the file that could not be used.
boost::asio::ssl::context makeTlsContext(const TlsFiles& files);

}  // namespace collector
