/*
 * Works out where a library's model files live, proves that such a folder belongs to this library,
 * and reads the job, version, selection and removal rows about them. Ownership takes two checks:
 * the root's path must fit the library folder, and a marker file in the root must hold a hash of
 * the library's nonce and database path. claim_model_store creates folder and marker where needed,
 * while check_store_owner only reads. A lock file for each model, kept apart from its files, lets
 * one holder at a time work on it.
 */
#include "core/models/model_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/models/model_service_config.h"
#include "shared/files.h"
#include "shared/hash.h"
#include "shared/json.h"
#include "shared/paths.h"
#include "shared/platform_files.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

constexpr const char kOwnerMarker[] = ".tovi-model-store-owner";
// The token is a SHA-256 in hex, two digits for each of 32 bytes; a marker of another size is
// turned down before it is opened.
constexpr size_t kOwnerTokenBytes = 64;

bool is_name_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

// Windows reserves these names whatever extension follows, so only the part before the first dot
// counts, in any letter case: "nul.tar" and "com1.bin" are refused, while "com10" has a
// five-letter stem and passes.
bool is_device_stem(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  for (char& c : stem)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' && stem[3] <= '9';
}

// K of a configured root: the first 24 hex digits of the SHA-256 of the
// library folder's canonical path text.
std::string library_folder_key(const fs::path& canonical_folder) {
  return sha256_hex(path_text(canonical_folder)).substr(0, 24);
}

// The text of the first column of a query's one row.
Result<std::string> single_text(Connection& db, std::string_view sql) {
  auto stmt = prepare(db, sql);
  TOVI_TRY(stmt);
  auto row = stmt->step();
  TOVI_TRY(row);
  if (!*row) return no_row_error();
  return stmt->text(0);
}

// The library folder: the canonical parent of library.db, or none without
// a database file.
Result<std::optional<fs::path>> canonical_library_folder(Connection& db) {
  const auto file = library_db_path(db);
  if (!file) return std::optional<fs::path>();
  auto canonical = canonical_path(*file);
  TOVI_TRY(canonical);
  // A filesystem root is its own parent, so this stops a path that has no real folder above it.
  if (!canonical->has_parent_path() || canonical->parent_path() == *canonical)
    return UserError("无法识别模型所属资料库");
  return std::optional<fs::path>(canonical->parent_path());
}

// Writes this library's marker under a new temporary name and moves it into
// place without replacing anything. The temporary file is gone afterwards.
Status write_owner_marker(Connection& db, const fs::path& root) {
  // A fresh 32-hex-digit name part from the library's own random source.
  auto suffix = single_text(db, "SELECT lower(hex(randomblob(16)))");
  TOVI_TRY(suffix);
  const fs::path temporary = root / (std::string(kOwnerMarker) + "-" + *suffix);
  // O_EXCL makes the open fail if the name is already there, so the later unlink can only hit a
  // file created by this call.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    const int err = errno;
    return os_error(err, "无法写入文件：" + path_text(temporary));
  }
  // The lambda gathers the early returns, so a failed token, write or sync still reaches the close
  // and the unlink below.
  auto written = [&]() -> Status {
    auto token = store_owner_token(db);
    TOVI_TRY(token);
    if (const int err = write_all(fd, *token); err != 0) return os_error(err, "无法写入文件：" + path_text(temporary));
    // The bytes are synced before the move, so the final name should not appear after a crash with
    // its content missing.
    if (::fsync(fd) != 0) {
      const int err = errno;
      return os_error(err, "无法写入文件：" + path_text(temporary));
    }
    return {};
  }();
  // A close error is reported only when nothing failed earlier; otherwise the first error is kept.
  if (::close(fd) != 0 && written) {
    const int err = errno;
    written = os_error(err, "无法写入文件：" + path_text(temporary));
  }
  if (written) written = move_file_write_through(temporary, root / kOwnerMarker);
  // After a successful move the temporary name is already gone, so only a failure leaves something
  // to delete.
  if (!written) ::unlink(temporary.c_str());
  return written;
}

std::function<Status(std::string_view)>& step_hook() {
  static std::function<Status(std::string_view)> hook;
  return hook;
}

const char* dir_kind_name(ModelDirKind kind) { return kind == ModelDirKind::kStaging ? "staging" : "versions"; }

}  // namespace

fs::path default_model_store_root(const fs::path& data_dir) { return data_dir / "models" / "managed"; }

// Has no error to return: settings that cannot be loaded count like an empty root and give the
// default place. With root "/m" the result is /m/ToviDesign-models/ plus the 24-digit key of the
// data folder. store_belongs_to_library derives the same key from the folder of the database file,
// so the two folders must be the same for a claim to succeed.
fs::path model_store_root(AppState& state) {
  auto config = load_model_service_config(state);
  if (!config || config->root.empty()) return default_model_store_root(state.data_dir);
  auto folder = canonical_path(state.data_dir);
  const fs::path hashed = folder ? *folder : state.data_dir;
  return fs::path(config->root) / "ToviDesign-models" / library_folder_key(hashed);
}

// Touches nothing on disk. The store keeps a plain pointer to the connection, which must therefore
// outlive it.
Result<ModelStore> open_model_store(Connection& db, const fs::path& root) {
  if (!root.is_absolute()) return UserError("模型存储必须使用绝对目录");
  ModelStore store{root, root / ".tovi-model-locks", &db};
  // With a database file the locks lie beside it, so changing the configured root does not change
  // which file guards a model.
  if (const auto file = library_db_path(db); file && file->has_parent_path())
    store.lock_dir = file->parent_path() / ".tovi-model-locks";
  return store;
}

// An accepted name is always a single path component: no separator is an allowed byte, and
// refusing a leading dot rules out "." and "..". Length is 1 to 128 bytes.
bool is_valid_store_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  if (name.front() == '.' || name.back() == '.') return false;
  for (char c : name)
    if (!is_name_byte(c)) return false;
  return !is_device_stem(name);
}

// Upper case is refused so that two ids cannot differ by case alone and meet in one folder on a
// case-insensitive filesystem.
bool is_valid_model_id(std::string_view id) {
  if (!is_valid_store_name(id)) return false;
  for (char c : id)
    if (c >= 'A' && c <= 'Z') return false;
  return true;
}

bool is_valid_artifact(std::string_view artifact) {
  if (artifact.size() != 32) return false;
  for (char c : artifact)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Status check_model_id(std::string_view id) {
  if (!is_valid_model_id(id)) return UserError("模型标识无效");
  return {};
}

Status check_model_revision(std::string_view revision) {
  if (!is_valid_store_name(revision)) return UserError("模型版本无效");
  return {};
}

// An empty optional means someone else holds the lock; an error means the lock could not be tried
// at all. The id is checked first because it becomes the file name. The open lock file passes to
// the caller, and the file itself stays on disk for the next holder.
Result<std::optional<ModelLock>> lock_model(const fs::path& lock_dir, std::string_view model_id) {
  TOVI_TRY(check_model_id(model_id));
  std::error_code ec;
  fs::create_directories(lock_dir, ec);
  if (ec) return UserError::wrap("无法创建模型锁目录", os_error(ec.value(), "无法创建文件夹：" + path_text(lock_dir)));
  const fs::path path = lock_dir / (std::string(model_id) + ".lock");
  auto file = open_lock_file(path, LockOpen::kCreateIfMissing);
  TOVI_TRY(file);
  auto taken = try_lock_exclusive(*file, path);
  TOVI_TRY(taken);
  if (!*taken) return std::optional<ModelLock>();
  return std::optional<ModelLock>(std::move(file).value());
}

Result<ModelLock> require_model_lock(const fs::path& lock_dir, std::string_view model_id) {
  auto lock = lock_model(lock_dir, model_id);
  TOVI_TRY(lock);
  if (!*lock) return UserError("此模型的安装或恢复正在运行");
  // The first dereference opens the Result, the second the optional, which the line above has
  // shown to be filled.
  return std::move(**lock);
}

// SQLite gives an empty name for in-memory and temporary databases. Those, and a path that is not
// UTF-8, count as having no file.
std::optional<fs::path> library_db_path(Connection& db) {
  const char* name = sqlite3_db_filename(db.get(), "main");
  if (name == nullptr || *name == '\0' || !is_valid_utf8(name)) return std::nullopt;
  return fs::path(name);
}

// Hashes nonce, a NUL byte and the canonical database path. The NUL keeps the parts apart, so "ab"
// with "c" cannot hash like "a" with "bc". Because the path is included, a copy of the library in
// another folder has another token, even with the same nonce. Without a database file the nonce
// stands alone.
Result<std::string> store_owner_token(Connection& db) {
  auto nonce = single_text(db, "SELECT nonce FROM tovi_model_store_identity WHERE id=1");
  TOVI_TRY(nonce);
  std::string text = std::move(nonce).value();
  text.push_back('\0');
  if (const auto file = library_db_path(db)) {
    auto canonical = canonical_path(*file);
    TOVI_TRY(canonical);
    text += path_text(*canonical);
  }
  return sha256_hex(text);
}

// Accepts the default place under the library folder, or any path whose last two parts are
// ToviDesign-models and this library's key; what lies above them is free. A database without a
// file has no folder to compare, so every root passes.
Result<bool> store_belongs_to_library(Connection& db, const fs::path& root) {
  auto folder = canonical_library_folder(db);
  TOVI_TRY(folder);
  if (!*folder) return true;
  auto canonical_root = canonical_path(root);
  TOVI_TRY(canonical_root);
  if (*canonical_root == default_model_store_root(**folder)) return true;
  return canonical_root->filename() == library_folder_key(**folder) &&
         canonical_root->parent_path().filename() == "ToviDesign-models";
}

// False means the marker is absent, of the wrong shape or another library's; an error means the
// question could not be answered.
Result<bool> check_store_owner(Connection& db, const fs::path& root) {
  const fs::path marker = root / kOwnerMarker;
  struct stat st;
  if (::lstat(marker.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return false;
    return os_error(err, "无法读取文件：" + path_text(marker));
  }
  // lstat describes a link itself, so a symlink fails the regular-file test even when its target
  // holds the right token.
  if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kOwnerTokenBytes)) return false;
  auto belongs = store_belongs_to_library(db, root);
  TOVI_TRY(belongs);
  if (!*belongs) return false;
  const int fd = ::open(marker.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    const int err = errno;
    return os_error(err, "无法读取文件：" + path_text(marker));
  }
  std::string text;
  const int err = read_all_capped(fd, kOwnerTokenBytes, text);
  ::close(fd);
  if (err != 0) return os_error(err, "无法读取文件：" + path_text(marker));
  if (!is_valid_utf8(text)) return UserError("无法读取文件：" + path_text(marker), {"文件内容不是有效的 UTF-8 文本"});
  auto token = store_owner_token(db);
  TOVI_TRY(token);
  return text == *token;
}

// The order matters: the folder must exist before it can be resolved, and its location is checked
// before the marker is written, so a mismatched folder gets no marker. Claiming again is harmless,
// since an existing marker is only compared.
Result<fs::path> claim_model_store(Connection& db, const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return UserError::wrap("无法创建模型存储", os_error(ec.value(), "无法创建文件夹：" + path_text(root)));
  auto canonical = check_model_dir(root);
  TOVI_TRY(canonical);
  auto belongs = store_belongs_to_library(db, root);
  TOVI_TRY(belongs);
  if (!*belongs) return UserError("模型存储目录与资料库不匹配");

  // A marker that exists in any form, even one that cannot be ours, is
  // never replaced: only the owner check below decides.
  struct stat st;
  if (::stat((root / kOwnerMarker).c_str(), &st) != 0) {
    if (auto written = write_owner_marker(db, root); !written) {
      // Two claimers race on the never-replacing move; the loser is done
      // when the marker that won is this library's own.
      auto ours = check_store_owner(db, root);
      TOVI_TRY(ours);
      if (!*ours) return UserError::wrap("无法登记模型目录归属", written.error());
    }
  }
  // This also runs after a fresh write, so success always rests on a marker read back from disk.
  auto owner = check_store_owner(db, root);
  TOVI_TRY(owner);
  if (!*owner) return UserError("模型存储已由其他资料库使用");
  return canonical;
}

// Only builds root/model/staging or versions/artifact; whether the folder exists is left to the
// caller.
Result<fs::path> install_job_dir(const ModelInstallJob& job, std::string_view model_id, ModelDirKind kind) {
  if (!job.root.is_absolute() || !is_valid_artifact(job.artifact)) return UserError("模型安装记录位置无效");
  return job.root / std::string(model_id) / dir_kind_name(kind) / job.artifact;
}

// A dangling link counts as existing because lstat does not follow it. ENOTDIR means a parent is a
// plain file, so nothing can lie below it.
Result<bool> model_path_exists(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  const int err = errno;
  if (err == ENOENT || err == ENOTDIR) return false;
  return os_error(err, "无法读取文件：" + path_text(path));
}

// Only the last component must not be a link; links higher up are resolved in the returned path.
Result<fs::path> check_model_dir(const fs::path& folder) {
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0) {
    const int err = errno;
    return UserError::wrap("模型目录不存在", os_error(err, "无法读取文件夹：" + path_text(folder)));
  }
  if (!S_ISDIR(st.st_mode)) return UserError("模型目录必须是普通目录");
  return canonical_path(folder);
}

Result<fs::path> check_version_dir_location(const ModelInstallJob& job, std::string_view model_id, ModelDirKind kind) {
  auto folder = install_job_dir(job, model_id, kind);
  TOVI_TRY(folder);
  auto root = canonical_path(job.root);
  TOVI_TRY(root);
  // Built from the resolved root, so a link in the root's own path is accepted. A link below it is
  // not: if the model's "versions" folder points to /other, the real path becomes /other/artifact
  // and differs.
  const fs::path expected = *root / std::string(model_id) / dir_kind_name(kind) / job.artifact;
  auto canonical = check_model_dir(*folder);
  TOVI_TRY(canonical);
  if (*canonical != expected) return UserError("模型目录位置与安装任务不一致");
  return canonical;
}

Result<std::optional<ModelInstallJob>> load_install_job(Connection& db, std::string_view model_id) {
  auto stmt =
      prepare(db, "SELECT artifact,revision,root,manifest,state,updated_at FROM tovi_model_jobs WHERE model_id=?1");
  TOVI_TRY(stmt);
  stmt->bind(1, model_id);
  auto row = stmt->step();
  TOVI_TRY(row);
  if (!*row) return std::optional<ModelInstallJob>();
  return std::optional<ModelInstallJob>(ModelInstallJob{stmt->text(0), stmt->text(1), fs::path(stmt->text(2)),
                                                        stmt->text(3), stmt->text(4), stmt->int64(5)});
}

Result<ModelVersion> load_model_version(Connection& db, std::string_view model_id, std::string_view artifact) {
  // The lambda brings a failed query and a missing row to one place, where both get the same outer
  // message. Unlike a job or a selection, a version that is not registered is an error.
  auto version = [&]() -> Result<ModelVersion> {
    auto stmt =
        prepare(db, "SELECT revision,directory,manifest FROM tovi_model_versions WHERE model_id=?1 AND artifact=?2");
    TOVI_TRY(stmt);
    stmt->bind(1, model_id).bind(2, artifact);
    auto row = stmt->step();
    TOVI_TRY(row);
    if (!*row) return no_row_error();
    return ModelVersion{stmt->text(0), fs::path(stmt->text(1)), stmt->text(2)};
  }();
  if (!version) return UserError::wrap("模型版本登记缺失", version.error());
  return version;
}

Result<std::optional<ModelSelection>> load_model_selection(Connection& db, std::string_view model_id) {
  auto stmt = prepare(db, "SELECT active,previous FROM tovi_model_selection WHERE model_id=?1");
  TOVI_TRY(stmt);
  stmt->bind(1, model_id);
  auto row = stmt->step();
  TOVI_TRY(row);
  if (!*row) return std::optional<ModelSelection>();
  ModelSelection selection{stmt->text(0), std::nullopt};
  // A NULL column stays an empty optional, so "no previous version" is distinct from an empty
  // text.
  if (!stmt->is_null(1)) selection.previous = stmt->text(1);
  return std::optional<ModelSelection>(std::move(selection));
}

// A row whose pending is 0 gives false here, while model_removal_recorded says true for any row.
Result<bool> model_removal_pending(Connection& db, std::string_view model_id) {
  auto stmt = prepare(db, "SELECT pending FROM tovi_model_removals WHERE model_id=?1");
  TOVI_TRY(stmt);
  stmt->bind(1, model_id);
  auto row = stmt->step();
  TOVI_TRY(row);
  return *row && stmt->int64(0) != 0;
}

Result<bool> model_removal_recorded(ModelStore& store, std::string_view model_id) {
  TOVI_TRY(check_model_id(model_id));
  auto stmt = prepare(*store.db, "SELECT 1 FROM tovi_model_removals WHERE model_id=?1");
  TOVI_TRY(stmt);
  stmt->bind(1, model_id);
  return stmt->step();
}

Result<std::vector<std::string>> model_row_texts(Connection& db, std::string_view sql, std::string_view model_id) {
  auto stmt = prepare(db, sql);
  TOVI_TRY(stmt);
  // Queries without a placeholder are allowed; the id is then ignored. Texts keep the order of the
  // query, and no rows give an empty list.
  if (stmt->param_count() > 0) stmt->bind(1, model_id);
  std::vector<std::string> texts;
  for (;;) {
    auto row = stmt->step();
    TOVI_TRY(row);
    if (!*row) return texts;
    texts.push_back(stmt->text(0));
  }
}

// Without a hook each step succeeds; an installed hook can return an error to make the named step
// fail.
Status note_model_store_step(std::string_view step) {
  if (step_hook()) return step_hook()(step);
  return {};
}

void set_model_store_step_hook_for_testing(std::function<Status(std::string_view step)> hook) {
  step_hook() = std::move(hook);
}

}  // namespace tovi
