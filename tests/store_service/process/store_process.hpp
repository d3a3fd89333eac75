// The real vorthane-store program for tests that need the whole process:
// started as its service starts it (in the test program's own network
// namespace, see main.cpp), reached over TLS pinned to its own certificate,
// and stopped by SIGTERM.
//
//   StoreProcess store({{"VORTHANE_TEST_API_URL", cloud.base_url()}}, prepare_dir);
//   Shop shop = open_shop(store, 8);   // onboarding, 8 enrolled registers, a product
//   auto status = store.stop();        // exit status, or nothing if it did not end
//
// A shop is made the way a main PC makes it, through the API: onboarding on
// the main register, an administrator (PIN 1111) signed in there, registers
// enrolled by that administrator, one product with ample stock. Each
// register signs the administrator in and opens its own shift.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "common/ids.hpp"
#include "db_crypto/crypto.hpp"
#include "store_service/api/store_client.hpp"
#include "store_service/protocol/register_connection.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace vpos::testing {

class StoreProcess {
 public:
  static constexpr uint16_t kPort = 43260;  // the namespace is the test's own

  // prepare: what the data directory holds before the first start.
  explicit StoreProcess(std::vector<std::pair<std::string, std::string>> env = {},
                        const std::function<void(const std::filesystem::path&)>& prepare = {}) {
    if (prepare) {
      std::filesystem::create_directories(dir());
      prepare(dir());
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(err_file().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) ::dup2(fd, 2);
      for (auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
      std::string data = "--store-data-dir=" + dir().string();
      std::string listen = "--store-listen=127.0.0.1:" + std::to_string(kPort);
      ::execl(VORTHANE_STORE_BIN, VORTHANE_STORE_BIN, data.c_str(), listen.c_str(), nullptr);
      _exit(127);
    }
    ready_ = eventually(
        [&] {
          return std::filesystem::exists(certificate()) &&
                 StoreClient(certificate(), kPort).get("/health").status == 200;
        },
        std::chrono::seconds(120), std::chrono::milliseconds(50));
  }
  ~StoreProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  StoreProcess(const StoreProcess&) = delete;
  StoreProcess& operator=(const StoreProcess&) = delete;

  bool ready() const { return ready_; }
  std::filesystem::path dir() const { return tmp_ / "store"; }
  std::filesystem::path certificate() const { return dir() / "store-certificate.pem"; }
  std::unique_ptr<StoreClient> client(StoreClient::Protocol p = StoreClient::Protocol::h2) const {
    return std::make_unique<StoreClient>(certificate(), kPort, p);
  }
  std::string stderr_text() const {
    std::ifstream in(err_file());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // SIGTERM, then the exit status once the process has ended (a signal as
  // 128 + its number), or nothing when it is still running after `bound`.
  std::optional<int> stop(std::chrono::seconds bound = std::chrono::seconds(120)) {
    if (pid_ <= 0) return std::nullopt;
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool ended =
        eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, bound, std::chrono::milliseconds(20));
    if (!ended) return std::nullopt;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  std::filesystem::path err_file() const { return tmp_ / "store.err"; }
  TempDir tmp_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

struct ShopRegisterLogin {
  std::string id, credential;
};

struct Shop {
  std::string main_credential, admin_id, product_id;
  std::vector<ShopRegisterLogin> registers;
};

inline std::string bearer_of(const std::string& credential) { return "authorization: Bearer " + credential; }

inline std::string command_body(const std::string& command, json args) {
  return json{{"operationId", new_record_id()}, {"command", command}, {"args", std::move(args)}}.dump();
}

// The shop of the header comment, or a failure text.
inline Result<Shop> open_shop(const StoreProcess& store, int registers) {
  Shop shop;
  VPOS_TRY_ASSIGN(auto local, read_encrypted_text(store.dir() / "local-register.enc", machine_uid()));
  VPOS_TRY_ASSIGN(auto main, decode_register_connection(local));
  shop.main_credential = main.credential;
  auto c = store.client();
  const std::string mb = bearer_of(shop.main_credential);
  auto onboarded =
      c->post("/v1/onboarding", {mb}, R"({"storeName":"Shop","adminName":"Admin","adminEmail":"","pin":"1111"})");
  if (onboarded.status != 200) return fail("onboarding: " + onboarded.body + onboarded.error);
  auto login = c->post("/v1/login", {mb}, R"({"pin":"1111"})");
  json signed_in = json::parse(login.body, nullptr, false);
  if (!signed_in.is_object() || !signed_in.contains("session_token")) return fail("login: " + login.body);
  shop.admin_id = signed_in["id"];
  const std::vector<std::string> admin = {mb, "x-vorthane-session: " + signed_in["session_token"].get<std::string>()};
  for (int i = 0; i < registers; ++i) {
    auto enrolled = c->post("/v1/registers", admin,
                            json{{"name", "Register " + std::to_string(i + 1)},
                                 {"endpoint", "127.0.0.1:" + std::to_string(StoreProcess::kPort)}}
                                .dump());
    auto connection = decode_register_connection(enrolled.body);
    if (!connection) return fail("enrol: " + enrolled.body + enrolled.error);
    shop.registers.push_back({connection->register_id, connection->credential});
  }
  json product = {{"sku", "tea"},     {"title", "Tea"}, {"sellingPrice", 500},
                  {"costPrice", 250}, {"taxRateBp", 0}, {"stockQtyMilli", int64_t(1'000'000'000)}};
  auto created = c->post("/v1/commands", admin, command_body("products.createProduct", json::array({product, true})));
  json made = json::parse(created.body, nullptr, false);
  if (created.status != 200 || !made.contains("result") || !made["result"].is_string())
    return fail("product: " + created.body);
  shop.product_id = made["result"];
  return shop;
}

// A register of the shop with the administrator signed in and its own shift open.
struct SignedInRegister {
  std::unique_ptr<StoreClient> client;
  std::vector<std::string> headers;  // credential and session
  std::string shift_id;
};

inline Result<SignedInRegister> sign_in(const StoreProcess& store, const Shop& shop, const ShopRegisterLogin& r,
                                        StoreClient::Protocol protocol) {
  SignedInRegister out{store.client(protocol), {}, {}};
  auto login = out.client->post("/v1/login", {bearer_of(r.credential)}, R"({"pin":"1111"})");
  json signed_in = json::parse(login.body, nullptr, false);
  if (!signed_in.is_object() || !signed_in.contains("session_token")) return fail("login: " + login.body + login.error);
  out.headers = {bearer_of(r.credential), "x-vorthane-session: " + signed_in["session_token"].get<std::string>()};
  auto opened =
      out.client->post("/v1/commands", out.headers, command_body("shifts.openShift", json::array({shop.admin_id, 0})));
  json shift = json::parse(opened.body, nullptr, false);
  if (opened.status != 200 || !shift.contains("result") || !shift["result"].is_string())
    return fail("open shift: " + opened.body);
  out.shift_id = shift["result"];
  return out;
}

}  // namespace vpos::testing
