// What every route of the store API shares: the one failure value, its
// reply, and the two fixed texts a register relies on.
//
// A handler's result is a JSON value (200, serialised with object members in
// ascending key order) or a StoreApiError (its status, body {"error": text}).
// 403 always carries kStoreAuthorizationRequired; 503 always carries
// kStoreUnavailable, which never names its cause: it tells the register that
// a mutation may or may not have been applied, so it confirms before
// sending the operation again.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "common/canonical_json.hpp"
#include "store_service/http/message.hpp"

namespace vpos {

inline constexpr const char* kStoreAuthorizationRequired = "Store authorization required";
inline constexpr const char* kStoreUnavailable = "Store service unavailable; confirm the operation before retrying";

struct StoreApiError {
  std::string message;
  uint16_t status = 400;
};

inline StoreApiError store_forbidden() { return {kStoreAuthorizationRequired, 403}; }
inline StoreApiError store_unavailable() { return {kStoreUnavailable, 503}; }

using ApiResult = std::expected<json, StoreApiError>;

HttpResponse into_api_response(const ApiResult& result);

}  // namespace vpos
