// __storePinInUse: a PIN checked against the PIN hashes of the other active
// employees with system access, on the operation's transaction. Hashes are
// salted, so only the PIN itself can be compared; the register sends it to
// this read (never to a recorded mutation) before it hashes the PIN itself.
// Each check passes the PIN checks' limiter first (pin_auth/pin_checks.hpp):
// it is the same search a login makes.
#include <vector>

#include "pin_auth/pin.hpp"
#include "pin_auth/pin_checks.hpp"
#include "store_service/engine/domain_host.hpp"

namespace vpos {

namespace {

// The employees a login at the store tries, as it selects them.
constexpr const char* kOthersSql =
    "SELECT id,pin_hash FROM employees WHERE active=1 AND system_access=1 AND deleted_at IS NULL ORDER BY id";

}  // namespace

Result<bool> store_domain_pin_in_use(SharedTransaction& tx, std::string_view pin, std::string_view except_id) {
  if (auto r = admit_pin_check(pin, pin_check_limiter(), PinAttemptLimiter::Clock::now()); !r)
    return std::unexpected(r.error());
  VPOS_TRY_ASSIGN(auto rows, store_domain_sql(tx, kOthersSql, "[]", true));
  std::vector<std::string> held;
  for (const json& row : json::parse(rows)) {
    const json& id = row["id"];
    const json& hash = row["pin_hash"];
    if (id.is_string() && id.get_ref<const std::string&>() == except_id) continue;
    if (hash.is_string() && !hash.get_ref<const std::string&>().empty()) held.push_back(hash.get<std::string>());
  }
  return pin_is_held(pin, held);
}

}  // namespace vpos
