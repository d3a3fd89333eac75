// The records the store reads from outside: a snapshot manifest and
// identity (from a set copied off another PC), a register connection, a
// command request and a listen address. Each input goes to every reader;
// whatever decodes must encode back to what decodes the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "store_service/backup/snapshot_records.hpp"
#include "store_service/protocol/command_request.hpp"
#include "store_service/protocol/register_connection.hpp"
#include "store_service/protocol/socket_address.hpp"

using namespace vpos;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = decode_snapshot_manifest(text)) {
    auto again = decode_snapshot_manifest(encode_snapshot_manifest(*m));
    if (!again || again->version != m->version || again->database != m->database ||
        again->database_hash != m->database_hash || again->identity != m->identity ||
        again->identity_hash != m->identity_hash)
      std::abort();
  }
  if (auto i = decode_snapshot_identity(text)) {
    auto again = decode_snapshot_identity(encode_snapshot_identity(*i));
    if (!again || again->certificate != i->certificate || again->private_key != i->private_key ||
        again->local_register != i->local_register)
      std::abort();
  }
  if (auto c = decode_register_connection(text)) {
    auto again = decode_register_connection(encode_register_connection(*c));
    if (!again || !(*again == *c)) std::abort();
  }
  if (auto r = decode_command_request(text)) {
    auto again = decode_command_request(canonical_command_request(*r));
    if (!again || canonical_command_request(*again) != canonical_command_request(*r)) std::abort();
  }
  if (auto a = parse_socket_address(text)) {
    auto again = parse_socket_address(a->v6 ? "[" + a->ip + "]:" + std::to_string(a->port)
                                            : a->ip + ":" + std::to_string(a->port));
    if (!again || again->ip != a->ip || again->port != a->port) std::abort();
  }
  return 0;
}
