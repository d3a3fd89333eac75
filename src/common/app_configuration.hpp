// The application's embedded configuration: what this build was made with,
// as one JSON object that every module reads instead of its own copy.
//   {"version": "1.6.0", "plugins": {"updater": {"pubkey": "<152 Base64 characters>"}}}
// The updater key is the Base64 of a whole minisign public key file; it
// verifies the application's updates and the store component package. A
// build without a key has no "pubkey" member.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/canonical_json.hpp"
#include "common/error.hpp"

namespace vpos {

const json& application_configuration();

// The configuration's version text: the build's version, or the one a
// release package stamped into the program.
std::string application_version();
// The same text, kept for the life of the process (for code that must not
// allocate, such as the crash hook).
const char* application_version_text();

// The text value at plugins -> updater -> pubkey, or none.
std::optional<std::string> updater_public_key();

// "linux-x86_64", "linux-aarch64", "windows-x86_64", ...: this build's
// operating system and processor, lower case. Release packages and the
// store component name the target they were built for.
std::string build_target();

// The directory name among the application's resources, which lie beside
// the running executable; an error when there is no such directory.
Result<std::filesystem::path> resolve_resource_path(std::string_view name);

}  // namespace vpos
