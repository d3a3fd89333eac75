// Business operations through the store API, exactly once across lost
// replies: a proxy between register and store swallows the reply of a sale
// (or lets nothing through), and /v1/confirm settles what happened.
#include <gtest/gtest.h>

#include <future>

#include "sales/cart_fixture.hpp"
#include "store_service/api/api_fixture.hpp"
#include "store_service/api/loopback_proxy.hpp"
#include "store_service/engine/store_fixture.hpp"

using namespace vpos;
using namespace vpos::testing;

namespace {

// These tests post operations to /v1/commands and /v1/confirm and compare the replies with rows
// read straight from the database. A request starts as a cart from sale_for, which request_text
// wraps under an operation id; that id ties a first attempt, its confirmation and a resend
// together. Clients named direct or c reach the server without the proxy, while the one named
// through has its connection broken on purpose. Each test gets its own database from SetUp, so
// absolute counts such as zero or one sale hold.
struct Commands : StoreApi {
  void SetUp() override {
    StoreApi::SetUp();
    add_product(db.get(), "p1", 1000000);
  }

  // The shift id follows the pattern add_register uses, so kRegA gives "shift-reg-a". The register
  // must have been added first, or the sale names a shift that does not exist.
  static json sale_for(const ShopRegister& r, const ShopEmployee& e) {
    auto in = make_cart({make_line(1000, 500, 0, 0, "p1")}, {pay("cash", 500)});
    in.shift_id = "shift-" + r.id;
    in.employee_id = e.id;
    return sale_json(in);
  }

  // The sale is the single element of args, which is why a test finds its id at args[0].saleId.
  static std::string request_text(const std::string& op, const json& sale) {
    return json{{"operationId", op}, {"command", "sales.commitSale"}, {"args", json::array({sale})}}.dump();
  }

  // Counts over the test's own connection, not the server's pool, so a sale shows up here only
  // once it is committed.
  int64_t sales() { return count(db.get(), "SELECT COUNT(*) FROM sales"); }
};

TEST_F(Commands, ALostReplyIsConfirmedWithItsResultAndNeverRunsTwice) {
  for (auto protocol : {StoreClient::Protocol::h2, StoreClient::Protocol::http1}) {
    SCOPED_TRACE(protocol == StoreClient::Protocol::h2 ? "h2" : "HTTP/1.1");
    // Both protocols run against one database, so the second pass starts with the first pass's
    // sale already there.
    const int64_t sales_before = sales();
    auto direct = client(protocol);
    std::string token = login(*direct, kRegA, kCashier.pin);
    auto who = cashier(kRegA, token);

    LoopbackProxy proxy(server->port());
    StoreClient through(ca_file(), proxy.port(), protocol);
    ASSERT_EQ(through.get("/health").status, 200);  // the connection is up
    // Swallowing starts only after a full round trip. The TLS handshake needs the store's bytes,
    // so dropping them earlier would keep the request from ever being sent.
    proxy.swallow_replies();
    const std::string op = new_record_id();
    const std::string request = request_text(op, sale_for(kRegA, kCashier));
    // The post blocks until the connection is cut, so it runs on another thread while this one
    // watches the database.
    auto lost = std::async(std::launch::async, [&] { return through.post("/v1/commands", who, request); });
    // Waits for the committed sale as well as for dropped bytes. Cutting before the commit could
    // lose the request itself, which is the other test's case.
    ASSERT_TRUE(eventually([&] { return sales() == sales_before + 1 && proxy.swallowed() > 0; }));
    proxy.cut();
    // Status 0 means that the client got no HTTP response: it cannot tell this from a request that
    // never arrived.
    EXPECT_EQ(lost.get().status, 0);

    // The confirmation carries the whole original request and goes over the direct connection with
    // the same register and session.
    auto confirmed =
        direct->post("/v1/confirm", who, json{{"operationId", op}, {"request", json::parse(request)}}.dump());
    ASSERT_EQ(confirmed.status, 200) << confirmed.body;
    json c = body_of(confirmed);
    // Compares raw text, since parsing would hide the member order: the opening up to the id's
    // quote is 16 characters, and 24 of the id make 40.
    EXPECT_EQ(confirmed.body.substr(0, 40), R"({"operationId":")" + op.substr(0, 24));
    EXPECT_EQ(c["recorded"], true);
    const int64_t receipt = c["result"]["receiptNo"];
    // The sale id was chosen on the client's side, so it finds the row without relying on anything
    // in the reply.
    EXPECT_EQ(receipt, count(db.get(), "SELECT receipt_no FROM sales WHERE id = '" +
                                           std::string(json::parse(request)["args"][0]["saleId"]) + "'"));
    // Sending it again answers the recorded result, and sells nothing more.
    auto again = direct->post("/v1/commands", who, request);
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(body_of(again)["result"], c["result"]);
    EXPECT_EQ(sales(), sales_before + 1);
  }
}

TEST_F(Commands, ARequestThatNeverArrivedIsCanceledByItsConfirmation) {
  auto direct = client();
  std::string token = login(*direct, kRegA, kCashier.pin);
  auto who = cashier(kRegA, token);
  LoopbackProxy proxy(server->port());
  // Set before the client exists, so not even its first connection gets through to the store.
  proxy.refuse();
  StoreClient through(ca_file(), proxy.port());
  const std::string op = new_record_id();
  const std::string request = request_text(op, sale_for(kRegA, kCashier));
  EXPECT_EQ(through.post("/v1/commands", who, request).status, 0);

  // Without the request the id stays free; with it, it is settled.
  auto asked = direct->post("/v1/confirm", who, json{{"operationId", op}}.dump());
  EXPECT_EQ(asked.body, R"({"operationId":")" + op + R"(","recorded":false,"result":null})");
  // Asking by id alone leaves no row behind, so the operation could still run later.
  EXPECT_EQ(count(db.get(), "SELECT COUNT(*) FROM store_operations"), 0);
  // Adding the request turns the question into a cancellation. The reply reads the same as before;
  // the difference shows only when the command is resent below.
  auto canceled = direct->post("/v1/confirm", who, json{{"operationId", op}, {"request", json::parse(request)}}.dump());
  EXPECT_EQ(canceled.body, R"({"operationId":")" + op + R"(","recorded":false,"result":null})");
  auto resent = direct->post("/v1/commands", who, request);
  EXPECT_EQ(resent.status, 400);
  EXPECT_EQ(error_of(resent), "Operation was canceled before commit");
  EXPECT_EQ(sales(), 0);
}

TEST_F(Commands, ConfirmationRules) {
  auto c = client();
  std::string cashier_token = login(*c, kRegA, kCashier.pin);
  const std::string op = new_record_id();
  const std::string request = request_text(op, sale_for(kRegA, kCashier));
  ASSERT_EQ(c->post("/v1/commands", cashier(kRegA, cashier_token), request).status, 200);

  // Another cashier of the same register: not theirs to see, nothing written.
  std::string admin_token = login(*c, kRegA, kAdmin.pin);
  auto other = c->post("/v1/confirm", cashier(kRegA, admin_token),
                       json{{"operationId", op}, {"request", json::parse(request)}}.dump());
  // An operation of someone else looks just like an unknown one. The request is included, which
  // would cancel an unrecorded id, so the next check makes sure that no such row was written.
  EXPECT_EQ(body_of(other)["recorded"], false);
  EXPECT_EQ(count(db.get(), "SELECT COUNT(*) FROM store_operations WHERE status = 'canceled'"), 0);

  // The request's id must be the confirmed id, byte for byte, and a UUID.
  std::string upper = op;
  for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  const std::string fresh = new_record_id();
  // The first pass puts a fresh id outside and the upper-cased one inside, so the two differ. The
  // second uses "not-a-uuid" in both places, so they agree and only the form is wrong.
  for (const std::string& inner : {upper, std::string("not-a-uuid")}) {
    json body = {
        {"operationId", inner == upper ? fresh : inner},
        {"request", {{"operationId", inner == upper ? upper : inner}, {"command", "x"}, {"args", json::array()}}}};
    auto bad = c->post("/v1/confirm", cashier(kRegA, admin_token), body.dump());
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(error_of(bad), "Invalid cancellation request");
  }

  // A refusal of the operation is 400 with its own text, and the id stays free.
  const std::string refused_op = new_record_id();
  auto empty = c->post("/v1/commands", cashier(kRegA, admin_token),
                       json{{"operationId", refused_op}, {"command", "no.such"}, {"args", json::array()}}.dump());
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(error_of(empty), "Unsupported store command");
  // A logout while the command waits for the lock (or just before it gets
  // there): nothing is sold either way.
  auto held = std::make_shared<std::promise<void>>();
  std::promise<void> locked;
  // This coroutine takes the store's write lock and keeps it until held is set, because guard
  // lives in its frame across the wait.
  asio::co_spawn(
      ioc,
      [&, held]() -> asio::awaitable<void> {
        auto guard = co_await state->write_lock.acquire();
        locked.set_value();
        auto waited = [held] {
          held->get_future().wait();
          return true;
        };
        // The wait runs on the blocking pool. Waiting directly would tie up one of the three
        // threads that serve requests.
        co_await run_blocking(blocking, waited);
      },
      asio::detached);
  // Without this wait the command below could take the lock first and complete its sale.
  locked.get_future().wait();
  auto waiting = std::async(std::launch::async, [&] {
    // A client of its own, because c sends the logout from the main thread at the same time.
    StoreClient own(ca_file(), server->port());
    return own.post("/v1/commands", cashier(kRegA, admin_token),
                    request_text(new_record_id(), sale_for(kRegA, kAdmin)));
  });
  // The lock is released only after this reply, so the logout has to finish without waiting for
  // the write lock.
  EXPECT_EQ(c->post("/v1/logout", {bearer(kRegA)}, "").body, "null");
  held->set_value();
  auto after = waiting.get();
  // Either the logout came first (the guard refuses) or the run saw it.
  EXPECT_TRUE(after.status == 403 || (after.status == 400 && error_of(after) == "Cashier session changed"))
      << after.body;
  // The one sale is the cashier's at the top; nothing after it may add another.
  EXPECT_EQ(sales(), 1);
}

// A 400 carries the error's own text: never the engine's stack below an
// operation's refusal, nor the JSON library's message (which names its
// exception classes and echoes the body back).
TEST_F(Commands, RefusalsCarryTheirOwnTextOnly) {
  auto c = client();
  const std::string token = login(*c, kRegA, kAdmin.pin);
  const std::string unreadable = "Failed to parse the request body as JSON: Invalid JSON: ";
  // An empty text means that the exact wording is not compared; such a case still has to be a 400
  // and pass the leak checks.
  struct Case {
    const char* what;
    const char* path;
    std::string body;
    std::string text;
  } cases[] = {
      {"thrown by the operation", "/v1/commands",
       json{{"operationId", new_record_id()}, {"command", "employees.isPinInUse"}, {"args", {"12", nullptr}}}.dump(),
       "Error: Error converting from js 'store command' into type 'result': PIN must be 4-8 digits"},
      {"thrown by the operation, at a depth", "/v1/commands",
       json{{"operationId", new_record_id()}, {"command", "sales.commitSale"}, {"args", {json::object()}}}.dump(), ""},
      {"no JSON", "/v1/login", "{not json", unreadable + "unexpected character at byte 3"},  // the "o", counted from 1
      {"JSON that ends early", "/v1/login", R"({"pin":)", unreadable + "the text ends before the value does"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto reply = c->post(k.path, cashier(kRegA, token), k.body);
    EXPECT_EQ(reply.status, 400) << reply.body;
    const std::string text = error_of(reply);
    if (!k.text.empty()) {
      EXPECT_EQ(text, k.text);
    }
    // The newline in the list also forces the text onto a single line. If the body is not the
    // expected JSON, error_of returns it whole, so the search still covers it.
    for (const char* leak : {"\n", "@", "eval_script", "json.exception", "last read"})
      EXPECT_EQ(text.find(leak), std::string::npos) << leak << " in " << text;
  }
}

TEST_F(Commands, EightRegistersSellAtOnceWithTheirOwnGapFreeReceipts) {
  std::vector<ShopRegister> registers;
  for (int i = 0; i < 8; ++i) {
    // Sixty-three letters and one digit make a 64-byte credential that is unique per register. The
    // digit works only while i stays below 10. Terminal codes run from 10 to 17.
    registers.push_back({"reg-t" + std::to_string(i), std::string(63, 'f') + char('0' + i), 10 + i});
    add_register(registers.back());
  }
  // The "-" stands for a missing setting, so absent before and absent after compare as equal.
  const std::string store_counter =
      *text(db.get(), "SELECT COALESCE((SELECT value FROM settings WHERE key = 'receipt_no'), '-')");
  constexpr int kSalesEach = 6;
  std::vector<std::future<int>> runs;
  for (const ShopRegister& r : registers)
    runs.push_back(std::async(std::launch::async, [&, r] {
      // Odd terminal codes use HTTP/2 and even ones HTTP/1.1, so four registers of each kind
      // compete for the store at once.
      auto c = client(r.terminal_code % 2 ? StoreClient::Protocol::h2 : StoreClient::Protocol::http1);
      std::string token = login(*c, r, kCashier.pin);
      int ok = 0;
      for (int i = 0; i < kSalesEach; ++i)
        ok += c->post("/v1/commands", cashier(r, token), request_text(new_record_id(), sale_for(r, kCashier))).status ==
              200;
      return ok;
    }));
  // Getting every result also waits for its thread, so the queries below see all the sales.
  for (auto& r : runs) EXPECT_EQ(r.get(), kSalesEach);
  for (const ShopRegister& r : registers) {
    std::string expected;
    // Builds the list group_concat should return: terminal code 10 gives 10000001,10000002 and so
    // on up to 10000006. A gap, a repeat or another register's number would change the string.
    for (int i = 1; i <= kSalesEach; ++i)
      expected += (i > 1 ? "," : "") + std::to_string(int64_t(r.terminal_code) * 1000000 + i);
    EXPECT_EQ(text(db.get(),
                   "SELECT group_concat(receipt_no) FROM (SELECT receipt_no FROM sales s JOIN shifts h ON "
                   "h.id = s.shift_id WHERE h.terminal_id = '" +
                       r.id + "' ORDER BY receipt_no)"),
              expected)
        << r.id;
  }
  // Register sales must leave the store-wide receipt_no setting as it was.
  EXPECT_EQ(text(db.get(), "SELECT COALESCE((SELECT value FROM settings WHERE key = 'receipt_no'), '-')"),
            store_counter);
}

}  // namespace
