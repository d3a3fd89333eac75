// Compiled by the store_operation_misnamed test, never linked: an operation
// name the command policy table does not hold must stop the build.
#include "store_service/policy/operation_names.hpp"

constexpr std::string_view kKnown = vpos::store_operation("sales.getRecordedLinkedReturn");
constexpr std::string_view kRenamed = vpos::store_operation("sales.getRecordedLinkedReturnRenamed");
constexpr std::string_view kKnownSuffix = vpos::store_operation_suffix(".resolveReceiving");
constexpr std::string_view kRenamedSuffix = vpos::store_operation_suffix(".resolveReceivingRenamed");
