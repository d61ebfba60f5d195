#pragma once
// The certificate the collector serves when the operator gives none: a small
// local CA and a localhost certificate signed by it, made once into the data
// folder. Clients trust the CA file; its private key is never written down,
// so nothing else can be signed with it.
#include <string>

namespace collector {

struct TlsFiles {
  std::string certFile;  // the server certificate followed by the CA
  std::string keyFile;   // mode 0600
  std::string caFile;    // what clients put in their trust store
  bool generated = false;  // made just now
};

// Uses DIR/server.pem, DIR/server.key and DIR/ca.pem when all are there;
// otherwise makes them. Throws std::runtime_error on failure.
TlsFiles ensureSelfSignedPair(const std::string& dir);

}  // namespace collector
