#include "store_service/server/api.hpp"

namespace vpos {

HttpResponse into_api_response(const ApiResult& result) {
  try {
    if (result) return HttpResponse::json(200, canonical_json(*result));
    return HttpResponse::json(result.error().status, canonical_json(json{{"error", result.error().message}}));
  } catch (const json::exception&) {
    // A value that cannot be written as JSON (text that is not UTF-8).
    return HttpResponse::json(503, canonical_json(json{{"error", kStoreUnavailable}}));
  }
}

}  // namespace vpos
