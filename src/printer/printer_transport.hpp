// Sending bytes to a receipt printer.
//
// A target is either "tcp://host:port" (a network printer's raw socket port)
// or an absolute path opened for writing (a device node such as a USB line
// printer, a FIFO, or a file, which is appended to and never truncated).
// Every call opens its own connection or handle and closes it before
// answering; nothing is read back, retried or remembered.
//
// The target comes from the page, so a path follows the rules of every page
// path (common/page_path.hpp): a relative name, a NUL byte, a link as the
// last component, or a place inside the protected directory (the
// application data directory, where the database lives) is refused before
// anything is opened or created.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "common/error.hpp"

namespace vpos {

struct PrinterTimeouts {
  // The host name's lookup, and each connection attempt to one resolved
  // address.
  std::chrono::milliseconds connect{5000};
  // A write that makes no progress for this long fails.
  std::chrono::milliseconds send{10000};
  // The whole send, connecting included: a printer that keeps taking bytes
  // too slowly must not hold the till for ever.
  std::chrono::milliseconds total{120000};
};

// Writes all bytes to the target. Failures: "No printer target configured",
// "Printer connect: <cause>", "Printer timeout set: <cause>",
// "Printer write: <cause>" (a refused path included). After a write failure
// part of the receipt may be on paper: the outcome is unknown to the caller.
Result<void> send_to_printer(std::string_view target, std::span<const uint8_t> bytes,
                             const PrinterTimeouts& timeouts = {}, const std::filesystem::path& protected_dir = {});

}  // namespace vpos
