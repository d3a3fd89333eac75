// The command policy table: its rows and flags, its refusals, and that the
// table both programs embed is, byte for byte, what the store bundle's
// describe() computes in the real engine.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "store_fixture.hpp"
#include "store_service/policy/command_policy.hpp"

using namespace vpos;
using namespace vpos::testing;

namespace {

// The read rule, stated once more here: a read is an operation whose name
// (after the first ".", up to the next) starts with one of these.
bool is_read(std::string_view command) {
  // A name without a dot is not a read, so the loop below would expect such a row to carry the
  // mutation flag.
  auto dot = command.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view op = command.substr(dot + 1);
  // Keeps the part between the first and second dot: "a.getB.c" gives "getB". With no second dot,
  // find returns npos and substr keeps the rest.
  op = op.substr(0, op.find('.'));
  // The match is a case-sensitive prefix test on the operation alone, so
  // "loadInventoryWorkspaceDraft" is a read through "load", while "recordAudit" is not one, since
  // "audit" does not stand at its start.
  for (std::string_view prefix :
       {"get", "list", "find", "search", "build", "compute", "is", "audit", "export", "salesBy", "salesBetween",
        "salesCalendar", "paymentsBy", "inventoryWorkspaceOutcome", "customerSetupOutcome", "load"})
    if (op.starts_with(prefix)) return true;
  return false;
}

TEST(CommandPolicy, TheTableHoldsEveryOperationWithItsPermissionAndFlag) {
  std::string_view text = store_command_policy_text();
  // The size is in bytes and changes with nearly any edit to the table. Adding or changing a row
  // means updating this number together with the row, mutation and permission counts below.
  EXPECT_EQ(text.size(), 9812u);
  EXPECT_TRUE(text.starts_with(R"([["store.setPrinterEnabled","manage_inventory",true],)"));
  auto table = store_command_allowlist();
  ASSERT_TRUE(table) << table.error().message;
  ASSERT_EQ(table->size(), 177u);
  std::map<std::string, int> permissions;
  std::set<std::string> names;
  int mutations = 0;
  for (const auto& row : *table) {
    // Ties each stored flag to the name rule above: a new operation whose name starts with a read
    // prefix but is flagged as a mutation, or the reverse, fails here with its name.
    EXPECT_EQ(row.mutation, !is_read(row.command)) << row.command;
    mutations += row.mutation;
    // Rows without a permission are gathered under "none", so the totals below cover the whole
    // table and add up to its 177 rows.
    ++permissions[row.permission.value_or("none")];
    EXPECT_TRUE(names.insert(row.command).second) << row.command << " twice";
  }
  // The flag adds 0 or 1 for each row, so 88 mutations leave 89 reads among the 177 rows.
  EXPECT_EQ(mutations, 88);
  EXPECT_EQ(permissions, (std::map<std::string, int>{{"manage_inventory", 56},
                                                     {"none", 42},
                                                     {"manage_customers", 12},
                                                     {"view_reports", 12},
                                                     {"manage_expenses", 11},
                                                     {"refund_sale", 9},
                                                     {"manage_supplier_payments", 9},
                                                     {"manage_employees", 8},
                                                     {"manage_suppliers", 5},
                                                     {"open_drawer", 4},
                                                     {"manage_product_lifecycle", 3},
                                                     {"view_admin_attention", 2},
                                                     {"manage_data", 1},
                                                     {"close_shift", 1},
                                                     {"void_item", 1},
                                                     {"archive_sale", 1}}));

  // A null permission stands for a row that names none; it is turned into nullopt before the
  // comparison, because a std::string must not be built from a null pointer.
  struct Row {
    const char* command;
    const char* permission;
    bool mutation;
  };
  for (Row r : {Row{"products.loadInventoryWorkspaceDraft", "manage_inventory", false},
                Row{"customers.customerSetupOutcome", "manage_customers", false},
                Row{"sales.isCheckoutAttemptRecorded", nullptr, false},
                Row{"products.saveInventoryWorkspaceDraft", "manage_inventory", true},
                Row{"receiptPrintJobs.claimReceiptJob", nullptr, true}, Row{"store.recordAudit", nullptr, true},
                Row{"store.getMonitoringAuthorization", "manage_data", false},
                Row{"employees.isPinInUse", "manage_employees", false}}) {
    const StoreCommandPolicy* row = find_store_command(*table, r.command);
    ASSERT_NE(row, nullptr) << r.command;
    EXPECT_EQ(row->permission, r.permission ? std::optional<std::string>(r.permission) : std::nullopt) << r.command;
    EXPECT_EQ(row->mutation, r.mutation) << r.command;
  }
  // Lookup is by exact text: a different letter case, a trailing blank or the bare part before the
  // dot finds no row.
  for (const char* unlisted :
       {"Store.setPrinterEnabled", "store.SetPrinterEnabled", "store.setPrinterEnabled ", "store"})
    EXPECT_EQ(find_store_command(*table, unlisted), nullptr) << unlisted;
}

TEST(CommandPolicy, AnythingButAnArrayOfTriplesIsRefused) {
  // The cases cover a wrong outer type, rows of two or four elements, wrong element types,
  // trailing text or commas, misspelt literals, input cut short, a raw tab inside a string and an
  // unknown escape. They share one message, so a caller learns that the table is bad but not
  // where.
  for (const char* bad : {"", "{}", "[[\"a.b\",null]]", "[[\"a.b\",null,true,1]]", "[[1,null,true]]",
                          "[[\"a.b\",5,true]]", "[[\"a.b\",null,\"yes\"]]", "[\"a.b\"]", "[[\"a.b\",null,true]] x",
                          "[[\"a.b\",null,true],]", "[[\"a.b\",null,tru]]", "[[\"a.b\",null,true]", "[[\"a.b",
                          "[[\"a\tb\",null,true]]", "[[\"a\\qb\",null,true]]", "[[\"a.b\",nul,true]]", "[,]"}) {
    auto r = parse_store_command_policy(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "Invalid store command metadata") << bad;
  }
  // An array with no rows is well formed and gives an empty table, unlike the empty text refused
  // above.
  auto empty = parse_store_command_policy("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(CommandPolicy, EverySpellingOfATableGivesTheSameRows) {
  const std::vector<StoreCommandPolicy> expected = {{"a.b", "manage_data", true}, {"c.d", std::nullopt, false}};
  for (const char* text : {R"([["a.b","manage_data",true],["c.d",null,false]])",
                           R"( [ ["a.b", "manage_data", true],
                                 ["c.d", null, false] ] )",
                           R"([["a.\u0062","manage_\u0064ata",true],["c\u002ed",null,false]])"}) {
    auto table = parse_store_command_policy(text);
    ASSERT_TRUE(table) << text;
    ASSERT_EQ(table->size(), expected.size()) << text;
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ((*table)[i].command, expected[i].command) << text;
      EXPECT_EQ((*table)[i].permission, expected[i].permission) << text;
      EXPECT_EQ((*table)[i].mutation, expected[i].mutation) << text;
    }
  }
  // The two bytes c3 a9 are one UTF-8 character, and they must come through the parser unchanged.
  auto wide = parse_store_command_policy("[[\"a.\xc3\xa9\",null,true]]");
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->at(0).command, "a.\xc3\xa9");
}

struct Describe : StoreFixture {};

TEST_F(Describe, TheEmbeddedTableIsWhatTheBundleDescribes) {
  auto tx = StoreTransaction::begin(connection);
  ASSERT_TRUE(tx);
  auto shared = share_transaction(std::move(*tx));
  // The appended line replaces the domain object with a copy whose dispatch answers with
  // describe(). The spread keeps the other members, serialize among them, so the result takes the
  // usual path back to the host.
  std::string bundle = std::string(store_domain_bundle()) +
                       "\nVorthaneStoreDomain = { ...VorthaneStoreDomain, dispatch: async () => "
                       "VorthaneStoreDomain.describe() };";
  json context = {{"employee", nullptr}, {"shiftId", nullptr}, {"permissions", json::array()}};
  auto described = run_domain_runtime(context, DomainHost{shared, {}},
                                      CommandRequest{new_record_id(), "describe", json::array()}, {}, bundle);
  ASSERT_TRUE(described) << described.error().message;
  // Compares text and not parsed rows, so a difference in spacing or row order fails too.
  EXPECT_EQ(*described, store_command_policy_text());

  // Each program that runs operations carries those very bytes.
  int seen = 0;
  for (const char* program : {"vorthanepos", "vorthane-store"}) {
    // A program that was not built cannot be opened and is skipped; the count after the loop keeps
    // the test from passing when neither was found.
    std::ifstream in(std::filesystem::path(VORTHANE_BINARY_DIR) / "bin" / program, std::ios::binary);
    if (!in) continue;
    std::stringstream bytes;
    bytes << in.rdbuf();
    // The table must lie in the program as one unbroken run of bytes for this search to find it.
    EXPECT_NE(bytes.str().find(std::string(store_command_policy_text())), std::string::npos) << program;
    ++seen;
  }
  EXPECT_GE(seen, 1) << "no program is built";
}

}  // namespace
