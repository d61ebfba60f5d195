#include "alerts/webhook_client.h"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/version.hpp>

#include <optional>
#include <utility>

namespace collector {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr std::size_t kMaxAnswer = 64 * 1024;

template <typename Stream>
asio::awaitable<void> requestOn(Stream& stream, const WebhookTarget& target, const std::string& body,
                                PostResult& result) {
  http::request<http::string_body> request{http::verb::post, target.target, 11};
  const bool defaultPort = target.port == (target.tls ? "443" : "80");
  const std::string host = target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
  request.set(http::field::host, defaultPort ? host : host + ":" + target.port);
  request.set(http::field::user_agent, "netcheck-collector");
  request.set(http::field::content_type, "application/json; charset=utf-8");
  request.set(http::field::connection, "close");
  request.body() = body;
  request.prepare_payload();
  co_await http::async_write(stream, request, asio::use_awaitable);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxAnswer);
  boost::system::error_code ec;
  co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  // An answer over the limit still has its status; the body is not needed.
  if (ec && ec != http::error::body_limit) throw boost::system::system_error(ec);
  result.status = parser.get().result_int();
  result.body = parser.get().body();
}

asio::awaitable<void> exchange(const WebhookTarget& target, const std::string& body, std::chrono::milliseconds limit,
                               ssl::context& tls, PostResult& result) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  const auto addresses = co_await resolver.async_resolve(target.host, target.port, asio::use_awaitable);
  if (!target.tls) {
    beast::tcp_stream stream(executor);
    stream.expires_after(limit);
    co_await stream.async_connect(addresses, asio::use_awaitable);
    co_await requestOn(stream, target, body, result);
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> stream(executor, tls);
  if (!SSL_set_tlsext_host_name(stream.native_handle(), target.host.c_str()))
    throw std::runtime_error("cannot set the TLS server name");
  stream.set_verify_callback(ssl::host_name_verification(target.host));
  beast::get_lowest_layer(stream).expires_after(limit);
  co_await beast::get_lowest_layer(stream).async_connect(addresses, asio::use_awaitable);
  co_await stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
  co_await requestOn(stream, target, body, result);
}

}  // namespace

PostResult postJson(const WebhookTarget& target, const std::string& body, std::chrono::milliseconds limit) {
  PostResult result;
  ssl::context tls(ssl::context::tls_client);
  tls.set_default_verify_paths();
  tls.set_verify_mode(ssl::verify_peer);
  asio::io_context io;
  bool finished = false;
  asio::co_spawn(io, exchange(target, body, limit, tls, result), [&](std::exception_ptr failure) {
    finished = true;
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
      result.error = e.code() == beast::error::timeout ? "no answer within the time limit" : e.code().message();
    } catch (const std::exception& e) {
      result.error = e.what();
    }
  });
  // The name lookup has no timer of its own: the limit bounds the whole.
  io.run_for(limit + std::chrono::milliseconds(100));
  if (!finished) {
    result = PostResult{};
    result.error = "no answer within the time limit";
  }
  return result;
}

}  // namespace collector
