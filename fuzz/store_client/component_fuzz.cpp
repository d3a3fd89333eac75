// The store component's readers: the first byte picks one, the rest is its
// input. Each accepted value must encode back to what the reader accepts.
//   0 store-main.json (HostPlan)   1 store-component.json (Installed)
//   2 component.json (PackageManifest)   3 the signature's Base64 text
//   4 a whole package (read_component_archive)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/base64.hpp"
#include "common/utf8.hpp"
#include "db_crypto/host_plan.hpp"
#include "store_client/component_package.hpp"

using namespace vpos;

// The Base64 of a minisign public key file made for this target only.
constexpr const char* kFuzzKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQ0YzNEZFNkE4NDIxMDdBMwpSV1NqQnlHRWF2NDB6K3NVWTA0WVZYejhUN1lCSG"
    "53RUNHenNqRnI3cStYOFlkMkNWYlVuUTFuZQo=";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      if (auto plan = decode_host_plan(in)) {
        auto again = decode_host_plan(encode_host_plan(*plan));
        if (!again || !(*again == *plan)) std::abort();
      }
      break;
    case 1:
      if (auto installed = parse_installed(in)) {
        auto again = parse_installed(encode_installed(*installed));
        if (!again || again->install_id != installed->install_id || again->version != installed->version ||
            again->target != installed->target)
          std::abort();
      }
      break;
    case 2: (void)parse_package_manifest(in); break;
    case 3:
      if (auto text = decode_component_signature(in)) {
        // Canonical Base64 only: encoding the bytes gives the trimmed text back.
        if (!valid_utf8(*text)) std::abort();
        auto bytes = decode_base64_strict(trim_white_space(in));
        if (!bytes || std::string(bytes->begin(), bytes->end()) != *text) std::abort();
        // The decoded text through minisign's signature file reader; no key
        // of this fixed pair ever signed anything, so nothing may verify.
        if (verify_component_signature("package", in, kFuzzKey)) std::abort();
      }
      break;
    case 4:
      if (auto exe = read_component_archive(in, "linux-x86_64")) {
        if (exe->bytes.empty() || exe->name != "vorthane-store" || exe->sha256.size() != 64) std::abort();
      }
      break;
  }
  return 0;
}
