// Whole receipts compared byte for byte with reviewed golden files, and drawn
// to PNG pictures for a person to look at.
//
// Regenerate the golden files after an intended change of the output:
//   UPDATE_GOLDEN=1 build-test/tests/printer/test_printer --gtest_filter='ReceiptGolden.*'
// then review the PNGs and the byte diff before committing them.
// The pictures go to $VORTHANE_ARTIFACTS (default <repo>/artifacts/receipts/).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "printer/escpos_render.hpp"
#include "printer/printer_commands.hpp"
#include "printer/test_receipts.hpp"
#include "support/temp_dir.hpp"

namespace vpos {
namespace {

namespace fs = std::filesystem;

fs::path golden_dir() { return fs::path(VORTHANE_SOURCE_DIR) / "tests/printer/golden"; }

fs::path artifact_dir() {
  if (const char* a = std::getenv("VORTHANE_ARTIFACTS"); a && *a) return fs::path(a);
  return fs::path(VORTHANE_SOURCE_DIR) / "artifacts/receipts";
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string hex_context(const std::string& s, size_t at) {
  std::string out;
  char buf[4];
  for (size_t i = at >= 8 ? at - 8 : 0; i < std::min(s.size(), at + 8); ++i) {
    std::snprintf(buf, sizeof buf, "%02X ", static_cast<unsigned char>(s[i]));
    out += buf;
  }
  return out;
}

class ReceiptGolden : public ::testing::TestWithParam<const char*> {};

TEST_P(ReceiptGolden, BytesMatchAndPictureIsDrawn) {
  const std::string name = GetParam();
  const std::string doc = read_file(golden_dir() / (name + ".json"));
  ASSERT_FALSE(doc.empty()) << name;
  auto data = decode_receipt_data(doc);
  ASSERT_TRUE(data) << data.error().message;
  auto bytes = receipt_print_bytes(*data);
  ASSERT_TRUE(bytes) << bytes.error().message;
  const std::string got(bytes->begin(), bytes->end());

  const fs::path bin = golden_dir() / (name + ".bin");
  if (const char* u = std::getenv("UPDATE_GOLDEN"); u && std::string(u) == "1") {
    std::ofstream(bin, std::ios::binary) << got;
  }
  const std::string want = read_file(bin);
  if (got != want) {
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    ADD_FAILURE() << name << ": differs from " << bin << " at byte " << at << " (got " << got.size() << " bytes, want "
                  << want.size() << ")\n got:  " << hex_context(got, at) << "\n want: " << hex_context(want, at);
  }

  const uint32_t paper = data->paper_mm == 58 ? 384 : 576;
  auto drawn = testing_receipts::render_escpos_png(*bytes, paper, artifact_dir() / (name + ".png"));
  EXPECT_TRUE(drawn) << drawn.error().message;
}

INSTANTIATE_TEST_SUITE_P(Receipts, ReceiptGolden,
                         ::testing::Values("arabic_rtl_logo_80mm", "english_58mm", "long_titles_80mm",
                                           "card_and_cash_80mm"),
                         [](const auto& info) { return std::string(info.param); });

// The till's own path: the UI draws every plan row into an image and the
// printer gets the images in place of the text. Drawn, not compared byte for
// byte, since glyph images depend on the installed font version.
TEST(ReceiptTextRasters, ArabicReceiptPrintsAsTheUiDrawsIt) {
  const std::string doc_text = read_file(golden_dir() / "arabic_rtl_logo_80mm.json");
  auto plan = get_receipt_print_plan(doc_text);
  ASSERT_TRUE(plan) << plan.error().message;
  auto data = decode_receipt_data(doc_text);
  ASSERT_TRUE(data);
  const ReceiptPrintPlan p = build_receipt_print_plan(*data);
  data->text_rasters = testing_receipts::draw_text_rasters(p);

  testing::TempDir dir;
  json doc = json::parse(doc_text);
  doc["text_rasters"] = json::array();
  for (const auto& r : *data->text_rasters)
    doc["text_rasters"].push_back({{"width", r.width}, {"height", r.height}, {"data_base64", r.data_base64}});
  const auto out = dir / "printed.bin";
  auto printed = print_receipt(out.string(), doc.dump());
  ASSERT_TRUE(printed) << printed.error().message;
  const std::string bytes = read_file(out);
  auto elements = testing_receipts::parse_escpos(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  ASSERT_TRUE(elements) << elements.error().message;
  size_t rasters = 0;
  for (const auto& e : *elements) rasters += e.kind == testing_receipts::EscPosElement::Kind::raster;
  EXPECT_EQ(rasters, p.rows.size() + 1);  // every row, and the logo

  auto drawn = testing_receipts::render_escpos_png(std::vector<uint8_t>(bytes.begin(), bytes.end()), 576,
                                                   artifact_dir() / "arabic_rtl_text_rasters_80mm.png");
  EXPECT_TRUE(drawn) << drawn.error().message;
}

}  // namespace
}  // namespace vpos
