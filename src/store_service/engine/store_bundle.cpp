// The store bundle, pulled in whole by the assembler; the build passes its path.
#include <string_view>

#include "store_service/engine/domain_runtime.hpp"

__asm__(".section .rodata\n.balign 16\n.globl vpos_store_bundle\nvpos_store_bundle:\n.incbin \"" VPOS_STORE_BUNDLE_PATH
        "\"\n.globl vpos_store_bundle_end\nvpos_store_bundle_end:\n.byte 0\n.previous\n");
extern "C" const char vpos_store_bundle[];
extern "C" const char vpos_store_bundle_end[];

namespace vpos {

std::string_view store_domain_bundle() {
  return std::string_view(vpos_store_bundle, size_t(vpos_store_bundle_end - vpos_store_bundle));
}

}  // namespace vpos
