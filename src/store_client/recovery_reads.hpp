// Which pending journal entries a recovery read settles before it asks the
// store, and which commands are draft saves (a newer save supersedes a
// pending older one).
//
// A recovery read asks whether an earlier mutation happened (a checkout
// attempt, a recorded return, a cancel or resolve of an attempt); the store
// can only answer truly once this register's own pending request for that
// record has been confirmed or canceled.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/canonical_json.hpp"

namespace vpos {

// The first of saleId, returnId, purchaseId, paymentId, movementId, entryId,
// id whose value is a string; none for anything else.
std::optional<std::string> record_id_of(const json& value);

// Whether a pending entry (its plain command name and arguments) is related
// to the recovery read `command` with `args`. False for commands that are
// not recovery reads.
bool is_related_pending_entry(std::string_view command, const json& args, std::string_view entry_command,
                              const json& entry_args);

bool is_draft_save(std::string_view command);

}  // namespace vpos
