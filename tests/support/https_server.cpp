#include "support/https_server.hpp"

#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace vpos::testing {
namespace {

[[noreturn]] void die(const std::string& what) {
  unsigned long e = ERR_get_error();
  char buf[256] = {0};
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  throw std::runtime_error("https test server: " + what + (e ? std::string(": ") + buf : ""));
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string bio_to_string(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

void add_ext(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) die("certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

std::string reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = hex_digit(s[i + 1]);
      int l = hex_digit(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Blocking TLS reads and writes over one accepted socket.
struct Conn {
  SSL* ssl;
  std::string buffered;

  // Reads more bytes into `buffered`; false on close or error.
  bool fill() {
    char buf[16384];
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return false;
    buffered.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  bool write_all(std::string_view data) {
    while (!data.empty()) {
      int n = SSL_write(ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  std::optional<std::string> read_line() {
    for (;;) {
      auto pos = buffered.find("\r\n");
      if (pos != std::string::npos) {
        std::string line = buffered.substr(0, pos);
        buffered.erase(0, pos + 2);
        return line;
      }
      if (buffered.size() > (1 << 20) || !fill()) return std::nullopt;
    }
  }
  std::optional<std::string> read_exact(std::size_t n) {
    while (buffered.size() < n)
      if (!fill()) return std::nullopt;
    std::string out = buffered.substr(0, n);
    buffered.erase(0, n);
    return out;
  }
};

std::optional<HttpRequest> read_request(Conn& c) {
  auto line = c.read_line();
  if (!line || line->empty()) return std::nullopt;
  HttpRequest r;
  auto sp1 = line->find(' ');
  auto sp2 = line->find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return std::nullopt;
  r.method = line->substr(0, sp1);
  r.target = line->substr(sp1 + 1, sp2 - sp1 - 1);
  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  for (;;) {
    auto h = c.read_line();
    if (!h) return std::nullopt;
    if (h->empty()) break;
    auto colon = h->find(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string name = lower(h->substr(0, colon));
    std::string value = h->substr(colon + 1);
    auto b = value.find_first_not_of(" \t");
    auto e = value.find_last_not_of(" \t");
    value = b == std::string::npos ? "" : value.substr(b, e - b + 1);
    r.headers.emplace_back(std::move(name), std::move(value));
  }
  auto te = r.header("transfer-encoding");
  if (te && lower(*te).find("chunked") != std::string::npos) {
    for (;;) {
      auto size_line = c.read_line();
      if (!size_line) return std::nullopt;
      std::size_t size = std::strtoul(size_line->c_str(), nullptr, 16);
      if (size == 0) {
        while (auto trailer = c.read_line())
          if (trailer->empty()) break;
        break;
      }
      auto chunk = c.read_exact(size + 2);
      if (!chunk) return std::nullopt;
      r.body.append(*chunk, 0, size);
    }
  } else if (auto cl = r.header("content-length")) {
    auto body = c.read_exact(std::strtoull(cl->c_str(), nullptr, 10));
    if (!body) return std::nullopt;
    r.body = std::move(*body);
  }
  return r;
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  std::string n = lower(std::string(name));
  for (const auto& [k, v] : headers)
    if (k == n) return v;
  return std::nullopt;
}

std::size_t HttpRequest::header_count(std::string_view name) const {
  std::string n = lower(std::string(name));
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == n; }));
}

std::optional<std::string> HttpRequest::query_param(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    auto eq = part.find('=');
    if (percent_decode(part.substr(0, eq)) == name)
      return eq == std::string_view::npos ? std::string() : percent_decode(part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

HttpReply HttpReply::json(int status, std::string body) {
  HttpReply r;
  r.status = status;
  r.headers = {{"content-type", "application/json"}};
  r.body = std::move(body);
  return r;
}

HttpReply HttpReply::text(int status, std::string body) {
  HttpReply r;
  r.status = status;
  r.headers = {{"content-type", "text/plain; charset=utf-8"}};
  r.body = std::move(body);
  return r;
}

HttpReply HttpReply::stalled_head(std::chrono::milliseconds delay) {
  HttpReply r = json(200, "{}");
  r.delay_before_head = delay;
  return r;
}

HttpReply HttpReply::stalled_body(int status, std::string body, std::size_t sent_bytes) {
  HttpReply r = json(status, std::move(body));
  r.stall_body_after = sent_bytes;
  return r;
}

HttpReply HttpReply::closed() {
  HttpReply r;
  r.close_without_reply = true;
  return r;
}

std::pair<std::string, std::string> make_self_signed_certificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) die("key generation");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) die("random serial");
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 2 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  add_ext(cert, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
  add_ext(cert, NID_ext_key_usage, "serverAuth");
  add_ext(cert, NID_subject_key_identifier, "hash");
  add_ext(cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  if (X509_sign(cert, key, EVP_sha256()) <= 0) die("certificate signature");

  BIO* cb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, cert);
  BIO* kb = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::pair<std::string, std::string> out{bio_to_string(cb), bio_to_string(kb)};
  BIO_free(cb);
  BIO_free(kb);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

HttpsServer::HttpsServer() : HttpsServer(HttpsServerOptions{}) {}

HttpsServer::HttpsServer(HttpsServerOptions options) {
  // A client hanging up mid-reply must not kill the test process.
  ::signal(SIGPIPE, SIG_IGN);
  if (options.certificate_pem.empty()) {
    std::tie(cert_pem_, key_pem_) = make_self_signed_certificate();
  } else {
    cert_pem_ = std::move(options.certificate_pem);
    key_pem_ = std::move(options.private_key_pem);
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "vpos-https-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("https test server: temporary folder");
  dir_ = tmpl;
  ca_file_ = dir_ / "ca.pem";
  std::ofstream(ca_file_) << cert_pem_;

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) die("SSL_CTX_new");
  ssl_ctx_ = ctx;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  BIO* cb = BIO_new_mem_buf(cert_pem_.data(), static_cast<int>(cert_pem_.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(key_pem_.data(), static_cast<int>(key_pem_.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  if (!cert || !key || SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1)
    die("load certificate");
  X509_free(cert);
  EVP_PKEY_free(key);

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("https test server: socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("https test server: bind");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpsServer::~HttpsServer() {
  stop();
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string HttpsServer::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

void HttpsServer::on(std::string method, std::string path, HttpReply reply) {
  on(std::move(method), std::move(path), HttpHandler([reply](const HttpRequest&) { return reply; }));
}

void HttpsServer::on(std::string method, std::string path, HttpHandler handler) {
  std::lock_guard lock(mutex_);
  routes_[{std::move(method), std::move(path)}].standing = std::move(handler);
}

void HttpsServer::queue(std::string method, std::string path, HttpReply reply) {
  std::lock_guard lock(mutex_);
  routes_[{std::move(method), std::move(path)}].queued.push_back(std::move(reply));
}

std::vector<HttpRequest> HttpsServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<HttpRequest> HttpsServer::requests_to(std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<HttpRequest> out;
  for (const auto& r : requests_)
    if (r.path == path) out.push_back(r);
  return out;
}

void HttpsServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

bool HttpsServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

bool HttpsServer::wait_stoppable(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  return !changed_.wait_for(lock, d, [&] { return stopping_.load(); });
}

void HttpsServer::stop() {
  if (stopping_.exchange(true)) return;
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

void HttpsServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      break;
    }
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve_connection(fd); });
  }
}

HttpReply HttpsServer::reply_for(const HttpRequest& request) {
  std::optional<HttpHandler> handler;
  {
    std::lock_guard lock(mutex_);
    auto it = routes_.find({request.method, request.path});
    if (it != routes_.end()) {
      if (!it->second.queued.empty()) {
        HttpReply r = std::move(it->second.queued.front());
        it->second.queued.pop_front();
        return r;
      }
      handler = it->second.standing;
    }
  }
  if (handler) return (*handler)(request);
  return HttpReply::json(404, R"({"error":"not found"})");
}

void HttpsServer::serve_connection(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{10, 0};  // a client that goes silent does not hold a thread forever
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
  SSL_set_fd(ssl, fd);
  Conn conn{ssl, {}};
  if (SSL_accept(ssl) == 1) {
    while (!stopping_) {
      auto request = read_request(conn);
      if (!request) break;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(*request);
      }
      changed_.notify_all();
      HttpReply reply = reply_for(*request);
      if (reply.delay_before_head.count() > 0 && !wait_stoppable(reply.delay_before_head)) break;
      if (reply.close_without_reply) break;
      std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) + "\r\n";
      bool has_length = false;
      for (const auto& [k, v] : reply.headers) {
        head += k + ": " + v + "\r\n";
        if (lower(k) == "content-length") has_length = true;
      }
      if (reply.chunked) head += "transfer-encoding: chunked\r\n";
      else if (!has_length) head += "content-length: " + std::to_string(reply.body.size()) + "\r\n";
      auto conn_hdr = request->header("connection");
      bool close_after = conn_hdr && lower(*conn_hdr) == "close";
      if (close_after) head += "connection: close\r\n";
      head += "\r\n";
      if (reply.stall_body_after) {
        std::size_t n = std::min(*reply.stall_body_after, reply.body.size());
        if (!conn.write_all(head + reply.body.substr(0, n))) break;
        // Hold the connection until the client gives up or the server stops.
        while (!stopping_) {
          pollfd p{fd, POLLIN | POLLRDHUP, 0};
          int r = ::poll(&p, 1, 50);
          if (r > 0) break;
        }
        break;
      }
      if (reply.chunked) {
        std::string framed = head;
        const std::size_t step = std::max<std::size_t>(1, *reply.chunked);
        char size_line[32];
        for (std::size_t at = 0; at < reply.body.size(); at += step) {
          const std::size_t n = std::min(step, reply.body.size() - at);
          std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
          framed += size_line + reply.body.substr(at, n) + "\r\n";
        }
        framed += "0\r\n\r\n";
        if (!conn.write_all(framed) || close_after || reply.close_after_body) break;
        continue;
      }
      if (!conn.write_all(head + reply.body) || close_after || reply.close_after_body) break;
    }
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  {
    std::lock_guard lock(mutex_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  }
  ::close(fd);
}

std::uint16_t unused_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool found = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  if (fd >= 0) ::close(fd);
  if (!found) throw std::runtime_error("https test server: no unused loopback port");
  return ntohs(addr.sin_port);
}

}  // namespace vpos::testing
