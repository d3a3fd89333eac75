// store-register.enc as save_register_connection writes it: checked first,
// sealed for this machine, created once and never replaced.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/durable_write.hpp"
#include "db_crypto/crypto.hpp"
#include "store_client/connection_file.hpp"
#include "store_service/server/tls.hpp"
#include "support/temp_dir.hpp"

namespace vpos {
namespace {
using namespace vpos::testing;

// Saves a register connection in one directory, first refused, then accepted, then refused for
// another register, and looks at store-register.enc after each step to show what the directory
// holds.
TEST(RegisterConnectionFile, CheckedSealedAndNeverReplaced) {
  TempDir dir;
  const std::string pem = generate_store_certificate()->certificate_pem;
  RegisterConnection c{"store-1", "reg-2", "dev-2", std::string(64, 'f'), pem, "192.168.1.20:43200"};

  RegisterConnection by_name = c;
  by_name.endpoint = "store.local:43200";
  EXPECT_EQ(save_register_connection(dir.path(), by_name, "m").error().message,
            "Store endpoint must be an IP address and port");
  // A refused endpoint leaves no file, so the valid save below still finds the place free.
  EXPECT_FALSE(path_present(dir / kStoreRegisterFile));

  ASSERT_TRUE(save_register_connection(dir.path(), c, "m"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / kStoreRegisterFile).c_str(), &st), 0);
  // 07777 also takes in the setuid, setgid and sticky bits, so these have to be clear as well.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto sealed = read_whole_file(dir / kStoreRegisterFile);
  ASSERT_TRUE(sealed);
  auto plain = decrypt_with_secret("m", *sealed);
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::string(plain->begin(), plain->end()), encode_register_connection(c));

  RegisterConnection other = c;
  other.register_id = "reg-3";
  EXPECT_EQ(save_register_connection(dir.path(), other, "m").error().message,
            "Register already configured; preserve its identity");
  // The refusal must leave the sealed bytes exactly as the first save wrote them.
  EXPECT_EQ(read_whole_file(dir / kStoreRegisterFile).value(), *sealed);
}

}  // namespace
}  // namespace vpos
