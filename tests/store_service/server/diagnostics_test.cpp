// The store's failure reports in the diagnostics spool.
#include <gtest/gtest.h>

#include "diagnostics/crash_reports.hpp"
#include "diagnostics/spool.hpp"
#include "store_fixture.hpp"

using namespace vpos;
using namespace vpos::testing;
namespace fs = std::filesystem;

namespace {
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(write_file_durably(p, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
}
}  // namespace

TEST(StoreDiagnostics, OnlyWithConsentAndNeverMoreThanFifty) {
  TempDir tmp;
  auto rt = build_diagnostics_runtime(tmp.path());
  ASSERT_TRUE(spool_store_diagnostic(*rt));
  EXPECT_FALSE(fs::exists(tmp / "diagnostics"));      // not even the folder without consent
  put(tmp / "diagnostics" / "consent", "enabled\n");  // anything but "enabled" is off
  ASSERT_TRUE(spool_store_diagnostic(*rt));
  EXPECT_FALSE(fs::exists(rt->spool_dir));

  put(tmp / "diagnostics" / "consent", "enabled");
  put(tmp / "diagnostics" / "installation-id", "0193b7e2-1234-7000-8000-000000000001\n");
  ASSERT_TRUE(spool_store_diagnostic(*rt));
  ASSERT_TRUE(spool_store_diagnostic(*rt));
  auto files = list_spool_files(rt->spool_dir);
  ASSERT_EQ(files.size(), 2u);
  auto a = *load_spooled_event(files[0]), b = *load_spooled_event(files[1]);
  EXPECT_NE(a.event_id, b.event_id);
  EXPECT_EQ(a.device_hash, b.device_hash);
  // The id with a line end was not valid and was replaced.
  EXPECT_NE(a.device_hash, "0193b7e2-1234-7000-8000-000000000001");
  EXPECT_EQ(a.error_type, "operation_failed");
  EXPECT_EQ(a.error_message, "unexpected_error");
  EXPECT_FALSE(a.stack_trace);
  EXPECT_EQ(a.product, "vorthanepos");
  EXPECT_EQ(a.os, "linux");

  // A file that is no event is dropped before counting; at 50 nothing more is written.
  put(rt->spool_dir / "broken.json", "{");
  for (int i = 0; i < 47; ++i) ASSERT_TRUE(spool_store_diagnostic(*rt));
  EXPECT_FALSE(fs::exists(rt->spool_dir / "broken.json"));
  EXPECT_EQ(list_spool_files(rt->spool_dir).size(), 49u);
  ASSERT_TRUE(spool_store_diagnostic(*rt));
  EXPECT_EQ(list_spool_files(rt->spool_dir).size(), 50u);
  ASSERT_TRUE(spool_store_diagnostic(*rt));
  EXPECT_EQ(list_spool_files(rt->spool_dir).size(), 50u);
}
