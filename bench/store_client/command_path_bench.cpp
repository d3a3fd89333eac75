// What the register's command path adds to a sale: sales.commitSale through
// send_store_command (the body of the native store_register_command:
// policy, request lock, journal load, journal entry written, the request,
// entry removed) against the same request posted directly with the same
// HTTPS client plus two durable writes of a journal of that size (the least
// a journal kept on disk must cost). Goal: at most 1.3 times. Both run
// against the real store API on 127.0.0.1, one sale each in turn.
//
//   bench_store_client [runs, default 5] [sales per run, default 60]
//
// Ratios are printed as min / median / max over the runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "bench_measure.hpp"
#include "common/durable_write.hpp"
#include "common/log.hpp"
#include "db_crypto/crypto.hpp"
#include "store_client/client_fixture.hpp"
#include "store_client/command_path.hpp"
#include "store_client/request_journal.hpp"
#include "store_client/store_request.hpp"

using namespace vpos;
using namespace vpos::testing;
using namespace vpos::bench;

namespace {

struct BenchRegister : RegisterAtStore {
  void TestBody() override {}
};

const std::string kSecret = "bench-register-secret";

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 5;
  const int sales = argc > 2 ? std::max(1, std::atoi(argv[2])) : 60;
  spdlog::set_level(spdlog::level::warn);
  BenchRegister store;
  store.SetUp();
  if (::testing::Test::HasFailure()) return 1;
  auto client = store.direct_client();
  if (!store_register_login(*client, kCashier.pin)) return 1;
  const std::string token = *require_cashier_session(*client);
  TempDir dir;

  // A journal holding one sale, sealed as the path seals it: what each of
  // the two writes of a journaled sale puts on disk.
  const json probe = RegisterAtStore::sale_args();
  const std::string journal_text =
      encode_request_journal({CommandRequest{new_record_id(), "@" + kCashier.id + ":sales.commitSale", probe}});
  const Bytes sealed = *encrypt_with_secret(kSecret, Bytes(journal_text.begin(), journal_text.end()));
  const auto journal_copy = dir / "journal-sized.enc";

  std::vector<double> ratios;
  double path_ms = 0, direct_ms = 0;
  for (int run = 0; run < runs; ++run) {
    // One sale each way in turn, so a busy machine's drift falls on both.
    double a = 0, b = 0;
    for (int i = 0; i < sales; ++i) {
      auto t0 = Clock::now();
      auto r = send_store_command(*client, dir.path(), kSecret, "sales.commitSale", RegisterAtStore::sale_args());
      a += ms_since(t0);
      if (!r) {
        std::printf("command path failed: %s\n", r.error().message.c_str());
        return 1;
      }
      json body = {
          {"operationId", new_record_id()}, {"command", "sales.commitSale"}, {"args", RegisterAtStore::sale_args()}};
      t0 = Clock::now();
      if (!write_file_durably(journal_copy, sealed)) return 1;
      auto d = store_request(*client, "POST", "/v1/commands", token, body);
      if (!d) {
        std::printf("direct post failed: %s\n", d.error().message.c_str());
        return 1;
      }
      if (!write_file_durably(journal_copy, sealed)) return 1;
      b += ms_since(t0);
    }
    path_ms += a, direct_ms += b;
    ratios.push_back(a / b);
  }
  std::printf("%d runs of %d sales; journal %zu bytes sealed\n", runs, sales, sealed.size());
  std::printf("send_store_command %.2f ms a sale, direct POST + 2 durable writes %.2f ms a sale (mean)\n",
              path_ms / (runs * sales), direct_ms / (runs * sales));
  print_ratio(spread(ratios), "1.3");
  store.TearDown();
  return 0;
}
