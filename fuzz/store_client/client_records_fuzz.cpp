// The records a register reads back from its own files: the request journal
// (decrypted, but possibly damaged by a crash or by hand) and the host plan.
// Whatever decodes must encode to what decodes the same; a journal that
// decodes is also run through the recovery-read relations, which must not
// trip over any argument shape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "db_crypto/host_plan.hpp"
#include "store_client/recovery_reads.hpp"
#include "store_client/request_journal.hpp"

using namespace vpos;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto j = decode_request_journal(text)) {
    const std::string encoded = encode_request_journal(*j);
    auto again = decode_request_journal(encoded);
    if (!again || again->size() != j->size() || encode_request_journal(*again) != encoded) std::abort();
    for (const CommandRequest& a : *j)
      for (const CommandRequest& b : *j) {
        (void)is_related_pending_entry(a.command, a.args, b.command, b.args);
        (void)record_id_of(a.args);
      }
  }
  if (auto p = decode_host_plan(text)) {
    auto again = decode_host_plan(encode_host_plan(*p));
    if (!again || *again != *p) std::abort();
  }
  return 0;
}
