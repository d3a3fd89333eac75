// Minisign signatures: public key files and signature files as the
// minisign tool writes them, and their verification with Ed25519 (and
// BLAKE2b-512 for prehashed signatures). The updater and the store
// component install both trust signatures only through these two functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace vpos::shell {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Accepts the public key file's text, its key line (base64) alone, or the
// base64 of the whole file.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// Verifies data against a minisign signature file: the key id must match,
// the signature ("ED": Ed25519 over the BLAKE2b-512 of the data; "Ed": over
// the data itself) must hold, and so must the global signature over the
// signature and the trusted comment. Returns the trusted comment.
Result<std::string> verify_minisign(const MinisignPublicKey& key, std::string_view data,
                                    std::string_view signature_file);

// The standard Base64 of minisign's files, trailing line ends and spaces
// around it ignored.
std::optional<std::string> decode_minisign_base64(std::string_view text);

}  // namespace vpos::shell
