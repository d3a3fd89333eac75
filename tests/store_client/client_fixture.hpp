// The register side against the real store API: the store's route table
// behind its HTTPS server on 127.0.0.1 (StoreApi), and RegisterClients that
// reach it directly or through a loopback proxy, as register A of the shop.
#pragma once

#include <gtest/gtest.h>

#include "sales/cart_fixture.hpp"
#include "store_client/register_client.hpp"
#include "store_client/register_client_of.hpp"
#include "store_client/register_commands.hpp"
#include "store_service/api/api_fixture.hpp"
#include "store_service/engine/store_fixture.hpp"

namespace vpos::testing {

inline RegisterConnection connection_to(const ShopRegister& r, const std::string& certificate_pem, uint16_t port,
                                        const std::string& store_id = "store-1") {
  return RegisterConnection{
      store_id, r.id, "dev-" + r.id, r.credential, certificate_pem, "127.0.0.1:" + std::to_string(port)};
}

struct RegisterAtStore : StoreApi {
  void SetUp() override {
    StoreApi::SetUp();
    add_product(db.get(), "p1", 1000000);
  }

  std::unique_ptr<RegisterClient> client_via(uint16_t port, const ShopRegister& r = kRegA) {
    return register_client(connection_to(r, identity.certificate_pem, port));
  }
  std::unique_ptr<RegisterClient> direct_client(const ShopRegister& r = kRegA) { return client_via(server->port(), r); }

  static void sign_in(RegisterClient& client, const ShopEmployee& e) {
    auto r = store_register_login(client, e.pin);
    ASSERT_TRUE(r) << r.error().message;
  }

  static json sale_args(const ShopRegister& r = kRegA, const ShopEmployee& e = kCashier) {
    auto in = make_cart({make_line(1000, 500, 0, 0, "p1")}, {pay("cash", 500)});
    in.shift_id = "shift-" + r.id;
    in.employee_id = e.id;
    return json::array({sale_json(in)});
  }

  int64_t sales_with_id(const std::string& id) {
    return count(db.get(), "SELECT COUNT(*) FROM sales WHERE id = '" + id + "'");
  }
};

}  // namespace vpos::testing
