#include "http/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

namespace collector {
namespace {

namespace ssl = boost::asio::ssl;

// ECDHE only, AES-GCM and ChaCha20-Poly1305 only: no CBC, no RSA key
// exchange, nothing without forward secrecy.
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// OpenSSL's own reason, on one line, for the first error on its queue.
std::string opensslReason() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "not a usable PEM file";
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : "not a usable PEM file";
}

void readable(const std::string& what, const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read the " + what + " " + file + ": " + std::strerror(errno));
}

}  // namespace

ssl::context makeTlsContext(const TlsFiles& files) {
  ssl::context context(ssl::context::tls_server);
  context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                      ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  SSL_CTX* ctx = context.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_set_cipher_list(ctx, kTls12Suites) != 1) throw std::runtime_error("TLS: " + opensslReason());
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  // A connection that waits (for its next request, or mid-header) gives its
  // 34 KiB of record buffers back until it has bytes to move again: ten
  // thousand waiting connections would otherwise hold a third of a gigabyte.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);

  readable("certificate chain", files.certFile);
  if (SSL_CTX_use_certificate_chain_file(ctx, files.certFile.c_str()) != 1)
    throw std::runtime_error("cannot use the certificate chain " + files.certFile + ": " + opensslReason());
  readable("private key", files.keyFile);
  if (SSL_CTX_use_PrivateKey_file(ctx, files.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("cannot use the private key " + files.keyFile + ": " + opensslReason());
  if (SSL_CTX_check_private_key(ctx) != 1)
    throw std::runtime_error("the private key " + files.keyFile + " does not belong to the certificate " +
                             files.certFile);
  return context;
}

}  // namespace collector
