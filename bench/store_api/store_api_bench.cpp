// The store API under a shop's load, measured from outside: the real
// vorthane-store runs as a child process on a 4 MB store database, and 8
// registers (libcurl over TLS, one kept connection each, half HTTP/2) send
// sales.commitSale to it.
//
// The anchor of both goals is the floor of every command, a fresh engine
// evaluating the store bundle, timed in this process. It is timed again
// before every turn of the load, so that each turn has a floor taken at the
// machine's pace of that moment (this machine's speed drifts by tens of per
// cent over minutes); the goals are judged on the median of the turns'
// figures, printed with their min and max.
//
//   - saturated: every register back to back, three turns of 50 sales
//     each; a turn's figure is its rate times a floor (sales/s x floor ms /
//     1000: how many sales the store finishes in the time one bare engine
//     takes to load). Its goal (>= 2.5) was set against the anchor's floor,
//     the bundle of the anchor commit (6678041, some 25 ms to load), which
//     is timed before every turn too: against today's floor no store could
//     pass 1, as every sale loads a fresh engine under the one write lock.
//     The store process's peak resident size (VmHWM) after them (goal <=
//     150 MiB);
//   - a shop's pace: a sale every 2 s per register on average, arrivals at
//     random, in three turns; p50 and p99 of each turn as ratios to its
//     floor (goals: p50 <= 2 x, p99 <= 4 x). VORTHANE_BENCH_STORE_API_SALES
//     sets the count of all three turns together (1,000). A paced sale meets
//     an engine whose caches the idle gap before it has let go cold, so this
//     floor is not taken back to back before the turn: during the turn, as
//     many fresh engines as the turn has sales are timed at the store's own
//     random pace (one every 2 s / 8 on average), between the sales, and the
//     turn's floor is their median (their 99th percentile, and the floor
//     back to back, are printed beside it).
//
// The anchor's bundle is the file VORTHANE_BENCH_ANCHOR_BUNDLE names, or the
// one build-anchor.sh leaves beside an anchor program, or else the anchor
// commit's, built by build-anchor.sh. With an anchor program (the first
// argument, or VORTHANE_BENCH_ANCHOR_STORE; build-anchor.sh builds an
// earlier commit's), the saturated run and its peak are taken of the anchor
// too, on a database of its own, its turns alternating with this store's;
// the rate is printed as the median of the turns' ratios to the anchor's
// (goal >= 3 x).
//
// VORTHANE_BENCH_STORE_PROGRAM runs another program in place of this build's
// vorthane-store (a wrapper that sets its environment, or a profiler around
// it).
#include <JavaScriptCore/JavaScript.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_js.hpp"
#include "db_crypto/crypto.hpp"
#include "db_crypto/db_files.hpp"
#include "db_crypto/recovery.hpp"
#include "sales/cart_fixture.hpp"
#include "store_service/api/api_fixture.hpp"
#include "store_service/engine/domain_runtime.hpp"
#include "store_service/engine/store_fixture.hpp"

using namespace vpos;
using namespace vpos::testing;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRegisters = 8;
constexpr int64_t kDatabaseBytes = 4 << 20;

CommitSaleInput sale_input(const std::string& register_id) {
  // Two lines of p1 at its own price and cost (500, 250), paid exactly, so
  // the store accepts every sale.
  auto in = make_cart({make_line(1000, 500, 0, 0, "p1"), make_line(2000, 500, 0, 0, "p1")}, {pay("cash", 1500)});
  in.shift_id = "shift-" + register_id;
  in.employee_id = kCashier.id;
  return in;
}

std::string request_for(const std::string& register_id) {
  return json{{"operationId", new_record_id()},
              {"command", "sales.commitSale"},
              {"args", json::array({sale_json(sale_input(register_id))})}}
      .dump();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// Median of fresh engines evaluating a store bundle, in ms.
double bundle_floor(int rounds, std::string_view bundle) {
  JSStringRef script = vpos::bench::strict_script(bundle);
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) ms.push_back(vpos::bench::ms_to_evaluate_fresh(script));
  JSStringRelease(script);
  return percentile(ms, 0.5);
}

// Fresh engines evaluating a store bundle at random arrivals, `gap_seconds`
// apart on average, each time in ms.
std::vector<double> paced_bundle_floors(int rounds, std::string_view bundle, double gap_seconds, uint64_t seed) {
  JSStringRef script = vpos::bench::strict_script(bundle);
  std::mt19937_64 random(seed);
  std::exponential_distribution<double> gap(1.0 / gap_seconds);
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    std::this_thread::sleep_for(std::chrono::duration<double>(gap(random)));
    ms.push_back(vpos::bench::ms_to_evaluate_fresh(script));
  }
  JSStringRelease(script);
  return ms;
}

std::vector<ShopRegister> shop_registers() {
  std::vector<ShopRegister> out;
  for (int i = 0; i < kRegisters; ++i)
    out.push_back({"reg-bench" + std::to_string(i), std::string(63, 'e') + char('0' + i), 20 + i});
  return out;
}

// The shop's rows, added to the database of a store that has run once (so
// that its identity and main register exist): a cashier, the registers with
// open shifts, one product, and padding up to 4 MB.
bool add_shop(const fs::path& db_path) {
  SqliteDb db = open_test_db(db_path);
  const std::string ts = kStamp;
  exec_ok(db.get(), "INSERT INTO employees (id, full_name, pin_hash, role, active, created_at, updated_at) VALUES ('" +
                        kCashier.id + "', 'Cashier', '" + pin_hash_of(kCashier.pin) + "', 'cashier', 1, '" + ts +
                        "', '" + ts + "')");
  for (const ShopRegister& r : shop_registers()) {
    exec_ok(db.get(),
            "INSERT INTO store_registers (id, device_id, name, terminal_code, credential_hash, active, "
            "created_at, updated_at) VALUES ('" +
                r.id + "', 'dev-" + r.id + "', 'Register " + r.id + "', " + std::to_string(r.terminal_code) + ", '" +
                credential_hash(r.credential) + "', 1, '" + ts + "', '" + ts + "')");
    exec_ok(db.get(),
            "INSERT INTO shifts (id, employee_id, opened_at, opening_float, status, created_at, "
            "updated_at, terminal_id) VALUES ('shift-" +
                r.id + "', '" + kCashier.id + "', '" + ts + "', 0, 'open', '" + ts + "', '" + ts + "', '" + r.id +
                "')");
  }
  add_product(db.get(), "p1", 1'000'000'000);
  exec_ok(db.get(), "CREATE TABLE bench_padding(id INTEGER PRIMARY KEY, blob BLOB)");
  exec_ok(db.get(), "PRAGMA wal_checkpoint(TRUNCATE)");
  while (fs::file_size(db_path) < uint64_t(kDatabaseBytes)) {
    exec_ok(db.get(), "INSERT INTO bench_padding(blob) VALUES (randomblob(65536))");
    exec_ok(db.get(), "PRAGMA wal_checkpoint(TRUNCATE)");
  }
  return true;
}

// Peak resident size of a process, from its VmHWM line; 0 when unreadable.
double peak_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

// One store program running on a data directory of its own.
class RunningStore {
 public:
  RunningStore(const std::string& program, const fs::path& dir) : dir_(dir) {
    port_ = uint16_t(42000 + (::getpid() * 7 + serial_++ * 131) % 3000);
    pid_ = ::fork();
    if (pid_ == 0) {
      std::string data = "--store-data-dir=" + dir.string(),
                  listen = "--store-listen=127.0.0.1:" + std::to_string(port_);
      ::execl(program.c_str(), program.c_str(), data.c_str(), listen.c_str(), nullptr);
      _exit(127);
    }
  }
  ~RunningStore() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  RunningStore(const RunningStore&) = delete;
  RunningStore& operator=(const RunningStore&) = delete;

  // Waits for the store to answer /health over TLS with its certificate.
  bool ready() {
    for (auto end = Clock::now() + std::chrono::seconds(300); Clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      if (!fs::exists(ca_file())) continue;
      StoreClient c(ca_file(), port_);
      if (c.get("/health").status == 200) return true;
    }
    return false;
  }
  fs::path ca_file() const { return dir_ / "store-certificate.pem"; }
  std::unique_ptr<StoreClient> client(StoreClient::Protocol p) const {
    return std::make_unique<StoreClient>(ca_file(), port_, p);
  }
  pid_t pid() const { return pid_; }

 private:
  static inline int serial_ = 0;
  fs::path dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// Every register signs its cashier in and sends `per_register` sales, paced
// or back to back; the times of all sales in ms, and the failures counted.
struct Load {
  std::vector<double> ms;
  int failed = 0;
  double seconds = 0;
  double rate() const { return seconds > 0 ? double(ms.size()) / seconds : 0; }
};

Load run_load(const RunningStore& store, int per_register, bool pace) {
  const auto registers = shop_registers();
  std::vector<std::future<Load>> runs;
  auto start = Clock::now();
  for (int i = 0; i < kRegisters; ++i)
    runs.push_back(std::async(std::launch::async, [&, i] {
      Load out;
      const ShopRegister& r = registers[size_t(i)];
      auto c = store.client(i % 2 ? StoreClient::Protocol::h2 : StoreClient::Protocol::http1);
      auto login = c->post("/v1/login", {bearer(r)}, json{{"pin", kCashier.pin}}.dump());
      auto body = json::parse(login.body, nullptr, false);
      if (login.status != 200 || !body.is_object() || !body.contains("session_token")) {
        std::fprintf(stderr, "login refused: %ld %s %s\n", login.status, login.body.c_str(), login.error.c_str());
        out.failed = per_register;
        return out;
      }
      const std::vector<std::string> headers{bearer(r), session_header(body["session_token"])};
      std::mt19937_64 random(uint64_t(i) * 7919 + 1);
      std::exponential_distribution<double> gap(0.5);  // a sale every 2 s on average
      for (int k = 0; k < per_register; ++k) {
        if (pace) std::this_thread::sleep_for(std::chrono::duration<double>(gap(random)));
        std::string request = request_for(r.id);
        auto t0 = Clock::now();
        auto reply = c->post("/v1/commands", headers, request);
        if (reply.status != 200) {
          if (out.failed++ == 0) std::fprintf(stderr, "sale refused: %ld %s\n", reply.status, reply.body.c_str());
          continue;
        }
        out.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      return out;
    }));
  Load all;
  for (auto& f : runs) {
    Load one = f.get();
    all.ms.insert(all.ms.end(), one.ms.begin(), one.ms.end());
    all.failed += one.failed;
  }
  all.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return all;
}

// A store ready for the shop's sales on a fresh data directory: a first
// start makes its identity and main register; at rest again, its database is
// opened here and the shop added; then it runs again.
std::unique_ptr<RunningStore> shop_store(const std::string& program, const fs::path& dir, const char* label) {
  {
    RunningStore first(program, dir);
    if (!first.ready()) {
      std::fprintf(stderr, "%s: the new store did not answer /health\n", label);
      return nullptr;
    }
  }
  const EncryptionKey key{machine_uid()};
  if (recover_runtime_database(dir, key) || !add_shop(dir / "pos.db") || !encrypt_runtime_database(key, dir) ||
      !remove_runtime_database(dir)) {
    std::fprintf(stderr, "%s: could not add the shop to the store's database\n", label);
    return nullptr;
  }
  auto store = std::make_unique<RunningStore>(program, dir);
  if (!store->ready()) {
    std::fprintf(stderr, "%s: the store did not answer /health\n", label);
    return nullptr;
  }
  return store;
}

void print_saturated(const char* label, const Load& load, const RunningStore& store) {
  std::printf(
      "%s, saturated (8 registers back to back): %.1f sales/s, p50 %.1f ms, %d failed; "
      "store peak resident size %.0f MiB\n",
      label, load.rate(), percentile(load.ms, 0.5), load.failed, peak_mib(store.pid()));
}

void add_to(Load& all, const Load& one) {
  all.ms.insert(all.ms.end(), one.ms.begin(), one.ms.end());
  all.failed += one.failed;
  all.seconds += one.seconds;
}

// min / median / max of the turns' figures.
struct Spread {
  double min = 0, median = 0, max = 0;
};
Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

void shop_pace(const RunningStore& store, int paced, double anchor_floor) {
  constexpr int kTurns = 3;
  Load shop;
  std::vector<double> floors, p50s, p99s, warm_p50s, warm_p99s;
  const int per_register = std::max(1, paced / kRegisters / kTurns);
  for (int turn = 0; turn < kTurns; ++turn) {
    // The floor's engines are timed at the store's pace, between the sales
    // of the same turn, so that both meet caches the same idle has cooled.
    // The floor back to back, warm, is printed beside it for comparison.
    const double warm = bundle_floor(30, store_domain_bundle());
    auto paced_floor = std::async(std::launch::async, [&] {
      return paced_bundle_floors(per_register * kRegisters, store_domain_bundle(), 2.0 / kRegisters,
                                 uint64_t(turn) * 104729 + 17);
    });
    Load one = run_load(store, per_register, true);
    const std::vector<double> engines = paced_floor.get();
    const double floor = percentile(engines, 0.5), floor99 = percentile(engines, 0.99);
    const double p50 = percentile(one.ms, 0.5), p99 = percentile(one.ms, 0.99);
    std::printf(
        "  shop pace turn %d: floor p50 %.2f ms, p99 %.2f ms (%zu engines; back to back %.2f ms); %zu sales, "
        "p50 %.1f ms (%.2f x; %.2f x back to back), p99 %.1f ms (%.2f x; %.2f x back to back; %.2f x the "
        "floor's p99)\n",
        turn + 1, floor, floor99, engines.size(), warm, one.ms.size(), p50, p50 / floor, p50 / warm, p99, p99 / floor,
        p99 / warm, p99 / floor99);
    warm_p50s.push_back(p50 / warm);
    warm_p99s.push_back(p99 / warm);
    floors.push_back(floor);
    p50s.push_back(p50 / floor);
    p99s.push_back(p99 / floor);
    add_to(shop, one);
  }
  const double p50 = percentile(shop.ms, 0.5), p99 = percentile(shop.ms, 0.99);
  const Spread f = spread(floors), a = spread(p50s), b = spread(p99s);
  std::printf(
      "this store, shop pace (%zu sales, 8 registers, 1 per 2 s each): p50 %.1f ms, p99 %.1f ms, max %.1f ms, "
      "%d failed; floor %.2f / %.2f / %.2f ms\n",
      shop.ms.size(), p50, p99, shop.ms.empty() ? 0 : *std::max_element(shop.ms.begin(), shop.ms.end()), shop.failed,
      f.min, f.median, f.max);
  std::printf("  goal p50 <= 2 x the floor: %.2f / %.2f / %.2f x  %s\n", a.min, a.median, a.max,
              a.median <= 2 ? "met" : "NOT MET");
  std::printf("  goal p99 <= 4 x the floor: %.2f / %.2f / %.2f x  %s\n", b.min, b.median, b.max,
              b.median <= 4 ? "met" : "NOT MET");
  const Spread wa = spread(warm_p50s), wb = spread(warm_p99s);
  std::printf("  against the floor back to back before each turn: p50 %.2f / %.2f / %.2f x, p99 %.2f / %.2f / %.2f x\n",
              wa.min, wa.median, wa.max, wb.min, wb.median, wb.max);
  if (anchor_floor > 0)
    std::printf("  to the anchor's floor (%.2f ms): p50 %.2f x, p99 %.2f x\n", anchor_floor, p50 / anchor_floor,
                p99 / anchor_floor);
}

}  // namespace

int main(int argc, char** argv) {
  int paced = 1000;
  if (const char* v = std::getenv("VORTHANE_BENCH_STORE_API_SALES")) paced = std::max(kRegisters, std::atoi(v));
  std::string anchor = argc > 1 ? argv[1] : "";
  if (anchor.empty())
    if (const char* v = std::getenv("VORTHANE_BENCH_ANCHOR_STORE")) anchor = v;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  TempDir tmp;

  std::string anchor_bundle;
  if (const char* v = std::getenv("VORTHANE_BENCH_ANCHOR_BUNDLE")) anchor_bundle = v;
  else if (!anchor.empty())
    anchor_bundle = (fs::path(anchor).parent_path() / "src/web/dist-store/store-bundle.js").string();
  const std::string anchor_text =
      vpos::bench::anchor_bundle_text(anchor_bundle, tmp / "anchor-bundle", VORTHANE_SOURCE_DIR);
  if (anchor_text.empty()) std::printf("anchor's floor: not taken (no anchor bundle)\n");
  auto anchor_floor = [&]() { return anchor_text.empty() ? 0.0 : bundle_floor(10, anchor_text); };
  const char* program = std::getenv("VORTHANE_BENCH_STORE_PROGRAM");
  auto current = shop_store(program ? program : VORTHANE_STORE_BIN, tmp / "store", "this store");
  if (!current) return 1;
  std::unique_ptr<RunningStore> earlier;
  if (!anchor.empty()) {
    earlier = shop_store(anchor, tmp / "anchor", "anchor store");
    if (!earlier) return 1;
  }

  // Saturated: turns of 50 sales a register, each after a floor of its own;
  // this store's and the anchor's alternate, which one goes first too, so
  // that the machine's pace treats both alike.
  constexpr int kTurns = 3;
  Load mine, theirs;
  std::vector<double> ratios, floors, figures, anchor_floors, anchor_figures;
  for (int turn = 0; turn < kTurns; ++turn) {
    const double floor = bundle_floor(30, store_domain_bundle()), their_floor = anchor_floor();
    Load a, b;
    if (earlier && turn % 2 == 1) b = run_load(*earlier, 50, false);
    a = run_load(*current, 50, false);
    if (earlier && turn % 2 == 0) b = run_load(*earlier, 50, false);
    std::printf(
        "  saturated turn %d: %.1f sales/s; floor %.2f ms, sales per floor %.2f; anchor's floor %.2f ms, "
        "sales per anchor's floor %.2f\n",
        turn + 1, a.rate(), floor, a.rate() * floor / 1000, their_floor, a.rate() * their_floor / 1000);
    floors.push_back(floor);
    figures.push_back(a.rate() * floor / 1000);
    anchor_floors.push_back(their_floor);
    anchor_figures.push_back(a.rate() * their_floor / 1000);
    add_to(mine, a);
    if (earlier) {
      add_to(theirs, b);
      if (b.rate() > 0) ratios.push_back(a.rate() / b.rate());
    }
  }
  print_saturated("this store", mine, *current);
  const Spread f = spread(floors), sat = spread(figures);
  std::printf("  floor %.2f / %.2f / %.2f ms; sales/s x floor ms / 1000: %.2f / %.2f / %.2f\n", f.min, f.median, f.max,
              sat.min, sat.median, sat.max);
  if (!anchor_text.empty()) {
    const Spread af = spread(anchor_floors), asat = spread(anchor_figures);
    std::printf(
        "  anchor's floor %.2f / %.2f / %.2f ms; goal sales/s x anchor's floor ms / 1000 >= 2.5: %.2f / %.2f / "
        "%.2f  %s\n",
        af.min, af.median, af.max, asat.min, asat.median, asat.max, asat.median >= 2.5 ? "met" : "NOT MET");
  }
  const double peak = peak_mib(current->pid());
  if (earlier) {
    print_saturated("anchor store", theirs, *earlier);
    const double anchor_peak = peak_mib(earlier->pid());
    earlier.reset();  // stopped: the shop's pace below runs alone
    if (ratios.size() != size_t(kTurns)) {
      std::fprintf(stderr, "anchor store: a saturated turn served no sale\n");
      return 1;
    }
    const Spread r = spread(ratios);
    std::printf(
        "  goal saturated rate >= 3 x the anchor's: %.2f / %.2f / %.2f x  %s; peak %.0f MiB against "
        "the anchor's %.0f MiB\n",
        r.min, r.median, r.max, r.median >= 3 ? "met" : "NOT MET", peak, anchor_peak);
  } else {
    std::printf("  saturated rate to an anchor: not taken (no anchor program given)\n");
  }
  std::printf("  goal peak <= 150 MiB: %.0f MiB  %s\n", peak, peak <= 150 ? "met" : "NOT MET");
  shop_pace(*current, paced, spread(anchor_floors).median);
  return 0;
}
