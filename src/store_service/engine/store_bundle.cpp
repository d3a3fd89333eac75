// The store bundle, pulled in whole by the assembler; the build passes its path.
#include <string_view>

#include "common/embedded_file.hpp"
#include "store_service/engine/domain_runtime.hpp"

VPOS_EMBED_FILE(vpos_store_bundle, VPOS_STORE_BUNDLE_PATH);

namespace vpos {

std::string_view store_domain_bundle() {
  return std::string_view(vpos_store_bundle, size_t(vpos_store_bundle_end - vpos_store_bundle));
}

}  // namespace vpos
