// A register's side of the store API for tests and benchmarks: libcurl over
// TLS that trusts only the given certificate file, reaches the store's fixed
// host name at 127.0.0.1:port, and speaks HTTP/2 or HTTP/1.1 as asked. One
// client keeps its connection between calls.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "store_service/protocol/names.hpp"

namespace vpos::testing {

struct StoreReply {
  long status = 0;  // 0: the exchange failed (see error)
  std::string body;
  std::string error;
  long http_version = 0;  // CURL_HTTP_VERSION_2_0 or _1_1
};

class StoreClient {
 public:
  enum class Protocol { h2, http1 };

  StoreClient(std::filesystem::path ca_file, uint16_t port, Protocol protocol = Protocol::h2)
      : ca_file_(std::move(ca_file)), port_(port), protocol_(protocol), curl_(curl_easy_init()) {}
  ~StoreClient() {
    if (resolve_) curl_slist_free_all(resolve_);
    curl_easy_cleanup(curl_);
  }
  StoreClient(const StoreClient&) = delete;
  StoreClient& operator=(const StoreClient&) = delete;

  // headers: "name: value" each.
  StoreReply call(const std::string& method, const std::string& path, const std::vector<std::string>& headers = {},
                  const std::string* body = nullptr, const char* content_type = "application/json") {
    StoreReply reply;
    curl_easy_reset(curl_);
    if (resolve_) curl_slist_free_all(resolve_);
    std::string entry = std::string(kStoreHostName) + ":" + std::to_string(port_) + ":127.0.0.1";
    resolve_ = curl_slist_append(nullptr, entry.c_str());
    std::string url = "https://" + std::string(kStoreHostName) + ":" + std::to_string(port_) + path;
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_RESOLVE, resolve_);
    curl_easy_setopt(curl_, CURLOPT_CAINFO, ca_file_.c_str());
    curl_easy_setopt(curl_, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl_, CURLOPT_HTTP_VERSION,
                     protocol_ == Protocol::h2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 120L);
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    if (body) {
      if (content_type) list = curl_slist_append(list, (std::string("content-type: ") + content_type).c_str());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body->size()));
    }
    if (method == "HEAD") curl_easy_setopt(curl_, CURLOPT_NOBODY, 1L);
    else curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "POST" && !body) {
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(0));
    }
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(
        curl_, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* out) {
          static_cast<std::string*>(out)->append(p, s * n);
          return s * n;
        });
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply.body);
    CURLcode rc = curl_easy_perform(curl_);
    curl_slist_free_all(list);
    if (rc != CURLE_OK) {
      reply.error = curl_easy_strerror(rc);
      return reply;
    }
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_getinfo(curl_, CURLINFO_HTTP_VERSION, &reply.http_version);
    return reply;
  }

  StoreReply get(const std::string& path, const std::vector<std::string>& headers = {}) {
    return call("GET", path, headers);
  }
  StoreReply post(const std::string& path, const std::vector<std::string>& headers, const std::string& body) {
    return call("POST", path, headers, &body);
  }

 private:
  std::filesystem::path ca_file_;
  uint16_t port_;
  Protocol protocol_;
  CURL* curl_;
  curl_slist* resolve_ = nullptr;
};

}  // namespace vpos::testing
