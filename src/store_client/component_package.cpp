#include "store_client/component_package.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <exception>
#include <future>
#include <memory>
#include <boost/asio/post.hpp>

#include "common/app_configuration.hpp"
#include "common/base64.hpp"
#include "common/canonical_json.hpp"
#include "common/durable_write.hpp"
#include "common/hex.hpp"
#include "common/ids.hpp"
#include "common/sha256.hpp"
#include "common/utf8.hpp"
#include "common/zip_handles.hpp"
#include "shell/minisign.hpp"

namespace vpos {

namespace fs = std::filesystem;

namespace {

std::unexpected<Error> invalid() { return fail(std::string(kPackageInvalid)); }

constexpr const char* kManifestName = "component.json";
constexpr const char* kInstalledFile = "store-component.json";
constexpr const char* kServerDir = "store-server";

struct UniqueFd {
  int fd = -1;
  ~UniqueFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Streams a file through fn in blocks, refusing more than limit bytes.
template <class Fn>
bool read_file_blocks(const fs::path& path, std::uint64_t limit, Fn&& fn) {
  UniqueFd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return false;
  std::string block(1 << 20, '\0');
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(f.fd, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    total += static_cast<std::uint64_t>(n);
    if (total > limit) return false;
    fn(std::string_view(block.data(), static_cast<std::size_t>(n)));
  }
}

// Exactly these members, each once (the strict parser refuses repeats).
bool has_exactly(const json& v, std::initializer_list<const char*> names) {
  if (!v.is_object() || v.size() != names.size()) return false;
  for (const char* n : names)
    if (!v.contains(n)) return false;
  return true;
}

bool text_member(const json& v, const char* name, std::string& out) {
  const json& m = v.at(name);
  if (!m.is_string()) return false;
  out = m.get<std::string>();
  return true;
}

// One entry through libzip's reader (stored or deflate, checksum tested at
// its end), refused when its header or its data pass the limit.
std::optional<std::string> read_entry(zip_t* za, zip_int64_t index, std::uint64_t min, std::uint64_t limit) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, static_cast<zip_uint64_t>(index), 0, &st) != 0) return std::nullopt;
  if (!(st.valid & ZIP_STAT_SIZE) || !(st.valid & ZIP_STAT_COMP_METHOD) || !(st.valid & ZIP_STAT_ENCRYPTION_METHOD))
    return std::nullopt;
  if (st.encryption_method != ZIP_EM_NONE) return std::nullopt;
  if (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE) return std::nullopt;
  if (st.size < min || st.size > limit) return std::nullopt;
  ZipEntryPtr file{zip_fopen_index(za, static_cast<zip_uint64_t>(index), 0)};
  if (!file) return std::nullopt;
  std::string out;
  out.reserve(static_cast<std::size_t>(st.size));
  std::string block(1 << 16, '\0');
  for (;;) {
    zip_int64_t n = zip_fread(file.get(), block.data(), block.size());
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    if (out.size() + static_cast<std::uint64_t>(n) > limit) return std::nullopt;
    out.append(block.data(), static_cast<std::size_t>(n));
  }
  if (out.size() < min) return std::nullopt;
  return out;
}

fs::path install_dir(const fs::path& data_dir, std::string_view id) { return data_dir / kServerDir / std::string(id); }

// The staging directory's files go when a step fails, then the directory
// if that left it empty; each removal is best effort.
void discard_staging(const fs::path& staging, const std::string& executable) {
  std::error_code ec;
  for (const char* name : {"component.zip", "component.sig"}) fs::remove(staging / name, ec);
  fs::remove(staging / executable, ec);
  if (fs::is_empty(staging, ec) && !ec) fs::remove(staging, ec);
}

Result<void> sync_file(const fs::path& path) {
  UniqueFd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0 || ::fsync(f.fd) != 0) return invalid();
  return {};
}

}  // namespace

std::optional<std::string> target_executable_name(std::string_view target) {
  if (target == "windows-x86_64") return "vorthane-store.exe";
  if (target == "linux-x86_64" || target == "linux-aarch64") return "vorthane-store";
  return std::nullopt;
}

Result<PackageManifest> parse_package_manifest(std::string_view text) {
  auto v = parse_json_strict(text);
  if (!v || !has_exactly(*v, {"format", "component", "version", "target", "executable", "sha256"})) return invalid();
  const json& format = v->at("format");
  if (!format.is_number_unsigned() || format.get<std::uint64_t>() > 255) return invalid();
  PackageManifest m;
  m.format = static_cast<std::uint8_t>(format.get<std::uint64_t>());
  if (!text_member(*v, "component", m.component) || !text_member(*v, "version", m.version) ||
      !text_member(*v, "target", m.target) || !text_member(*v, "executable", m.executable) ||
      !text_member(*v, "sha256", m.sha256))
    return invalid();
  return m;
}

std::string encode_installed(const Installed& installed) {
  nlohmann::ordered_json o;
  o["version"] = installed.version;
  o["target"] = installed.target;
  o["install_id"] = installed.install_id;
  return o.dump();
}

Result<Installed> parse_installed(std::string_view text) {
  auto v = parse_json_strict(text);
  if (!v || !has_exactly(*v, {"version", "target", "install_id"})) return invalid();
  Installed i;
  if (!text_member(*v, "version", i.version) || !text_member(*v, "target", i.target) ||
      !text_member(*v, "install_id", i.install_id) || !is_uuid_text(i.install_id))
    return invalid();
  return i;
}

Result<std::string> read_limited_file(const fs::path& path, std::uint64_t limit) {
  std::string out;
  if (!read_file_blocks(path, limit, [&](std::string_view b) { out.append(b); })) return invalid();
  return out;
}

Result<std::string> decode_component_signature(std::string_view text) {
  auto bytes = decode_base64_strict(trim_white_space(text));
  if (!bytes) return invalid();
  std::string decoded(bytes->begin(), bytes->end());
  if (!valid_utf8(decoded)) return invalid();
  return decoded;
}

Result<void> verify_component_signature(std::string_view package, std::string_view signature_text,
                                        std::string_view public_key_text) {
  auto key_file = decode_component_signature(public_key_text);
  auto signature_file = decode_component_signature(signature_text);
  if (!key_file || !signature_file) return invalid();
  auto key = shell::parse_minisign_public_key(*key_file);
  if (!key) return invalid();
  if (!shell::verify_minisign(*key, package, *signature_file)) return invalid();
  return {};
}

Result<ComponentExecutable> read_component_archive(std::string_view package, std::string_view target) {
  if (package.size() > kMaxPackageBytes) return invalid();
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(package.data(), package.size(), 0, &error);
  zip_error_fini(&error);
  if (!source) return invalid();
  zip_error_init(&error);
  // No ZIP_CHECKCONS: it refuses the data descriptors that streaming ZIP
  // writers (the build's among them) leave after each entry. The signature
  // already fixes every byte; each entry's checksum is still tested.
  ZipArchivePtr archive{zip_open_from_source(source, ZIP_RDONLY, &error)};
  zip_error_fini(&error);
  if (!archive) {
    zip_source_free(source);
    return invalid();
  }
  if (zip_get_num_entries(archive.get(), 0) != 2) return invalid();
  zip_int64_t manifest_index = zip_name_locate(archive.get(), kManifestName, ZIP_FL_ENC_RAW);
  if (manifest_index < 0) return invalid();
  auto manifest_text = read_entry(archive.get(), manifest_index, 0, kMaxSmallFileBytes);
  if (!manifest_text) return invalid();
  auto manifest = parse_package_manifest(*manifest_text);
  if (!manifest) return invalid();
  auto executable = target_executable_name(target);
  if (!executable) return invalid();
  if (manifest->format != 1 || manifest->component != "vorthanepos-store" ||
      manifest->version != application_version() || manifest->target != target || manifest->executable != *executable)
    return invalid();
  zip_int64_t exe_index = zip_name_locate(archive.get(), executable->c_str(), ZIP_FL_ENC_RAW);
  if (exe_index < 0 || exe_index == manifest_index) return invalid();
  auto bytes = read_entry(archive.get(), exe_index, 1, kMaxPackageBytes);
  if (!bytes) return invalid();
  std::string hex = to_hex(sha256_of(*bytes));
  if (hex != manifest->sha256) return invalid();
  return ComponentExecutable{*executable, std::move(*bytes), std::move(hex)};
}

Result<fs::path> verify_installed_component(const fs::path& data_dir, std::string_view target,
                                            std::string_view public_key) {
  auto text = read_limited_file(data_dir / kInstalledFile, kMaxSmallFileBytes);
  if (!text) return invalid();
  auto installed = parse_installed(*text);
  if (!installed || installed->version != application_version() || installed->target != target) return invalid();
  fs::path dir = install_dir(data_dir, installed->install_id);
  auto package = read_limited_file(dir / "component.zip", kMaxPackageBytes);
  auto signature = read_limited_file(dir / "component.sig", kMaxSmallFileBytes);
  if (!package || !signature || !valid_utf8(*signature)) return invalid();
  if (!verify_component_signature(*package, *signature, public_key)) return invalid();
  auto entry = read_component_archive(*package, target);
  if (!entry) return invalid();
  fs::path executable = dir / entry->name;
  Sha256 digest;
  if (!read_file_blocks(executable, kMaxPackageBytes, [&](std::string_view b) { digest.add(b); })) return invalid();
  if (to_hex(digest.finish()) != entry->sha256) return invalid();
  return executable;
}

Result<fs::path> unpack_store_component(const fs::path& resource_dir, const fs::path& data_dir, std::string_view target,
                                        std::string_view public_key) {
  if (auto existing = verify_installed_component(data_dir, target, public_key)) return existing;

  std::error_code ec;
  const fs::path package_path = resource_dir / "component.zip", signature_path = resource_dir / "component.zip.sig";
  if (!fs::is_regular_file(package_path, ec) || !fs::is_regular_file(signature_path, ec))
    return fail(std::string(kPackageMissing));
  auto package = read_limited_file(package_path, kMaxPackageBytes);
  auto signature = read_limited_file(signature_path, kMaxSmallFileBytes);
  if (!package || !signature || !valid_utf8(*signature)) return invalid();
  VPOS_TRY(verify_component_signature(*package, *signature, public_key));
  VPOS_TRY_ASSIGN(auto entry, read_component_archive(*package, target));

  const fs::path server = data_dir / kServerDir;
  fs::create_directories(server, ec);
  if (ec) return invalid();
  const std::string id = new_record_id();
  const fs::path staging = server / (".install-" + id);
  if (!fs::create_directory(staging, ec) || ec) return invalid();
  auto failed = [&](Error e) -> std::unexpected<Error> {
    discard_staging(staging, entry.name);
    return std::unexpected(std::move(e));
  };
  if (::chmod(staging.c_str(), 0700) != 0) return failed({std::string(kPackageInvalid)});

  // Each file is whole and flushed before the next step; the executable
  // goes last, so a staging directory holding it holds everything.
  if (auto r = create_store_file(staging / "component.zip", std::string_view(*package)); !r) return failed(r.error());
  if (auto r = create_store_file(staging / "component.sig", std::string_view(*signature)); !r) return failed(r.error());
  if (auto r = create_store_file(staging / entry.name, std::string_view(entry.bytes)); !r) return failed(r.error());
  // The mode is metadata the file's flush above did not cover.
  if (::chmod((staging / entry.name).c_str(), 0700) != 0 || !sync_file(staging / entry.name))
    return failed({std::string(kPackageInvalid)});

  const fs::path final_dir = install_dir(data_dir, id);
  fs::rename(staging, final_dir, ec);
  if (ec) return failed({std::string(kPackageInvalid)});
  // The rename must be on disk before store-component.json names its result.
  if (!sync_directory(server)) return invalid();

  const std::string record = encode_installed({application_version(), std::string(target), id});
  if (auto w = write_file_durably(data_dir / kInstalledFile,
                                  std::span(reinterpret_cast<const std::uint8_t*>(record.data()), record.size()));
      !w)
    return std::unexpected(w.error());
  return final_dir / entry.name;
}

Result<fs::path> install_store_component(const fs::path& data_dir, boost::asio::thread_pool& pool,
                                         std::optional<fs::path> resource_dir) {
  fs::path resources;
  if (resource_dir) {
    resources = *resource_dir;
  } else {
    auto found = resolve_resource_path("store-component");
    if (!found) return fail(std::string(kPackageMissing));
    resources = *found;
  }
  auto key = updater_public_key();
  if (!key) return invalid();
  const std::string target = build_target();
  auto task = std::make_shared<std::promise<Result<fs::path>>>();
  auto done = task->get_future();
  boost::asio::post(pool, [task, resources, data_dir, target, key = *key] {
    try {
      task->set_value(unpack_store_component(resources, data_dir, target, key));
    } catch (...) {
      task->set_value(invalid());
    }
  });
  return done.get();
}

}  // namespace vpos
