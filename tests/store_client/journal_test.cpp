// The request journal's file form, and which pending entries a recovery
// read settles.
#include <gtest/gtest.h>

#include "common/durable_write.hpp"
#include "store_client/recovery_reads.hpp"
#include "store_client/request_journal.hpp"
#include "support/temp_dir.hpp"

namespace vpos {
namespace {
using namespace vpos::testing;

// Entries go out and come back through one directory and the same "s" argument, so the test covers
// encoding, sealing and loading together. A directory with no journal file must load as zero
// entries, not as an error.
TEST(RequestJournal, KeptSealedInAddedOrderAndEmptiedToAnArray) {
  TempDir dir;
  EXPECT_EQ(load_request_journal(dir.path(), "s")->size(), 0u) << "no file is an empty journal";
  // The ids run against their sort order, ...0002 before ...0001, so a journal that sorted by id
  // would fail the checks below. The first args object also lists saleId before a, which shows up
  // in the encoded text.
  std::vector<CommandRequest> entries{
      {"0190b4a2-0000-7000-8000-000000000002", "@emp-1:sales.commitSale", json::array({{{"saleId", "b"}, {"a", 1}}})},
      {"0190b4a2-0000-7000-8000-000000000001", "@emp-2:heldSales.recallCart", json::array({1, "x"})},
  };
  ASSERT_TRUE(save_request_journal(dir.path(), "s", entries));
  // The text is compared exactly, so key order counts: operationId, command, args for an entry,
  // but sorted keys inside args, where {saleId, a} comes out as {"a":1,"saleId":"b"}.
  EXPECT_EQ(
      encode_request_journal(entries),
      R"([{"operationId":"0190b4a2-0000-7000-8000-000000000002","command":"@emp-1:sales.commitSale","args":[{"a":1,"saleId":"b"}]},)"
      R"({"operationId":"0190b4a2-0000-7000-8000-000000000001","command":"@emp-2:heldSales.recallCart","args":[1,"x"]}])");
  auto back = load_request_journal(dir.path(), "s");
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].operation_id, entries[0].operation_id);
  EXPECT_EQ((*back)[1].command, entries[1].command);
  EXPECT_EQ((*back)[0].args, entries[0].args);
  // The encoded text above contains "commitSale", so its absence from the raw bytes shows that the
  // file does not hold that text as it is.
  auto raw = read_whole_file(dir / kRequestJournalFile);
  ASSERT_TRUE(raw);
  EXPECT_EQ(std::string(raw->begin(), raw->end()).find("commitSale"), std::string::npos) << "sealed at rest";

  // Saving an empty list replaces the two entries but must leave the file in place.
  ASSERT_TRUE(save_request_journal(dir.path(), "s", {}));
  EXPECT_EQ(encode_request_journal({}), "[]");
  EXPECT_TRUE(path_present(dir / kRequestJournalFile));
}

TEST(RecoveryReads, RelatedEntries) {
  const json sale = json::array({{{"saleId", "s1"}, {"id", "other"}}});
  const json payment = json::array({{{"paymentId", "p1"}}});
  // The id sits in the second argument here. The resolveCashMovement rows match it there against
  // the entry's first argument, and the same id passed first is not related.
  const json movement_second = json::array({"shift", {{"movementId", "m1"}}});
  // Each case pairs a read and its arguments with one pending entry. Entry commands are bare here,
  // without the "@emp-1:" part the journal test stores.
  struct Case {
    const char* command;
    json args;
    const char* entry_command;
    json entry_args;
    // The expected answer depends on both commands as well as the ids: getPendingExpense is
    // unrelated to voidExpense, while getExpenseHistory is related to it. With no cart id on
    // either side, loadActiveCartDraft still matches recallCart.
    bool related;
  } cases[] = {
      {"sales.isCheckoutAttemptRecorded", json::array({"s1"}), "sales.commitSale", sale, true},
      {"sales.isCheckoutAttemptRecorded", json::array({"other"}), "sales.commitSale", sale, false},  // saleId first
      {"sales.isCheckoutAttemptRecorded", json::array({{{"saleId", "s1"}}}), "sales.commitSale", sale, false},
      {"purchases.getRecordedSupplierPayment", payment, "purchases.recordSupplierPayment", payment, true},
      {"purchases.getRecordedSupplierPayment", json::array({{{"paymentId", "p2"}}}), "purchases.recordSupplierPayment",
       payment, false},
      {"purchases.cancelSupplierPayment", payment, "purchases.recordSupplierPayment", payment, true},
      {"anyArea.resolveReceiving", json::array({{{"purchaseId", "r"}}}), "x.receive",
       json::array({{{"purchaseId", "r"}}}), true},
      {"shiftCashAttempts.resolveCashMovement", movement_second, "shiftCashAttempts.recordCashMovement",
       json::array({{{"movementId", "m1"}}}), true},
      {"shiftCashAttempts.resolveCashMovement", json::array({{{"movementId", "m1"}}}),
       "shiftCashAttempts.recordCashMovement", json::array({{{"movementId", "m1"}}}), false},
      {"activeCart.loadActiveCartDraft", json::array({"cart-1"}), "heldSales.recallCart", json::array({"h", "cart-1"}),
       true},
      {"activeCart.loadActiveCartDraft", json::array({"cart-1"}), "heldSales.recallCart", json::array({"h", "cart-2"}),
       false},
      {"activeCart.loadActiveCartDraft", json::array(), "heldSales.recallCart", json::array({"h"}), true},
      {"activeCart.loadActiveCartDraft", json::array({"cart-1"}), "sales.commitSale", json::array({"h", "cart-1"}),
       false},
      {"expenses.getPendingExpense", json::array(), "expenses.retainExpenseAttempt", json::array({1}), true},
      {"expenses.getPendingExpense", json::array(), "expenses.voidExpense", json::array({1}), false},
      {"expenses.getPendingExpenseCategory", json::array(), "expenses.cancelExpenseCategoryAttempt", json::array(),
       true},
      {"expenses.getExpenseHistory", json::array(), "expenses.voidExpense", json::array(), true},
      {"sales.getSale", json::array({"s1"}), "sales.commitSale", sale, false},  // not a recovery read
  };
  // EXPECT lets the remaining rows run after a mismatch, and the message prints both commands with
  // their arguments because the rows have no names.
  for (const Case& c : cases)
    EXPECT_EQ(is_related_pending_entry(c.command, c.args, c.entry_command, c.entry_args), c.related)
        << c.command << " " << c.args.dump() << " vs " << c.entry_command << " " << c.entry_args.dump();
  EXPECT_TRUE(is_draft_save("settings.setSettings"));
  EXPECT_FALSE(is_draft_save("sales.commitSale"));
}

}  // namespace
}  // namespace vpos
