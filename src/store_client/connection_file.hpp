// store-register.enc: the register's RegisterConnection, sealed with the
// data-protection secret (encrypt_with_secret over the compact JSON record).
// Created once with create_store_file and never replaced or removed: the
// file is the register's identity and its pending requests belong to it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "store_client/register_client.hpp"

namespace vpos {

inline constexpr const char* kStoreRegisterFile = "store-register.enc";

// Refuses when the file exists ("Register already configured; preserve its
// identity", the file untouched); checks the record by building its client
// (that builder's text); then seals and creates the file (encrypt_with_secret's
// and create_store_file's texts).
Result<> save_register_connection(const std::filesystem::path& dir, const RegisterConnection& connection,
                                  const std::string& secret);

}  // namespace vpos
