// The model store: names, the store root, the owner marker and its claim,
// per-model locks across processes, job folders and the row loaders.
#include "core/models/model_store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "shared/hash.h"
#include "shared/paths.h"
#include "shared/platform_files.h"
#include "tests/core/models/model_fixtures.h"

namespace tovi::test {
namespace {
namespace fs = std::filesystem;

// Has the one accepted shape of an artifact name, 32 lowercase hex digits; the bad names in the
// tests are made from it.
const std::string kArtifact = "0123456789abcdef0123456789abcdef";

// The nonce is one half of the owner token, so the marker test can compute the expected token by
// itself.
std::string nonce_of(Connection& db) {
  auto stmt = prepare(db, "SELECT nonce FROM tovi_model_store_identity WHERE id=1");
  EXPECT_TRUE(stmt->step().value());
  return stmt->text(0);
}

// Works out the expected folder name under a shared root on its own: the first 24 hex digits of
// the SHA-256 of the library folder's canonical path.
std::string key_of(const fs::path& library_folder) {
  return sha256_hex(path_text(canonical_path(library_folder).value())).substr(0, 24);
}

// Returns void because ASSERT_TRUE needs that. A failed assertion leaves only this helper, and the
// calling test goes on.
void set_root(AppState& state, const fs::path& root) {
  auto stmt = prepare(state.db, "UPDATE model_service_config SET root=?1 WHERE id=1");
  stmt->bind(1, root.string());
  ASSERT_TRUE(stmt->run().ok());
}

TEST(ModelStoreNames, StoreNamesModelIdsAndRevisions) {
  struct Case {
    std::string name;
    // Also the expected result for revisions, which follow the same rule as store names.
    bool store_name;
    // Stricter than store_name: upper-case letters are refused, so "R1" is a store name but no
    // model id.
    bool model_id;
  };
  // The names cover the limits: 128 bytes pass and 129 do not, and neither a leading nor a
  // trailing dot is allowed. Device names are refused in either case, and the part before the
  // first dot decides: "con.txt" and "nul.bin" fail, while "console", "COM10" and "com1x" pass
  // because they only begin like one.
  const std::vector<Case> cases = {
      {"a", true, true},
      {"model.onnx", true, true},
      {"v1.2-rc_3", true, true},
      {std::string(128, 'x'), true, true},
      {"console", true, true},
      {"R1", true, false},
      {"Qwen-asr", true, false},
      {"", false, false},
      {std::string(129, 'x'), false, false},
      {".hidden", false, false},
      {"name.", false, false},
      {"a b", false, false},
      {"\xc3\xa9", false, false},
      {"a/b", false, false},
      {"NUL", false, false},
      {"nul.bin", false, false},
      {"LPT9.x", false, false},
      {"COM0", false, false},
      {"con.txt", false, false},
      {"Com1", false, false},
      {"AUX", false, false},
      {"PRN.", false, false},
      {"COM10", true, false},
      {"com1x", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_store_name(c.name), c.store_name) << c.name;
    EXPECT_EQ(is_valid_model_id(c.name), c.model_id) << c.name;
    EXPECT_EQ(check_model_revision(c.name).ok(), c.store_name) << c.name;
  }
  EXPECT_EQ(check_model_id("Qwen-asr").error().message, "模型标识无效");
  EXPECT_EQ(check_model_revision("a b").error().message, "模型版本无效");
  EXPECT_TRUE(is_valid_artifact(kArtifact));
  // One digit too few, one too many, upper-case digits, and a last letter outside the hex range.
  for (const std::string& bad :
       std::vector<std::string>{kArtifact.substr(1), kArtifact + "0", "0123456789ABCDEF0123456789abcdef",
                                "0123456789abcdef0123456789abcdeg"})
    EXPECT_FALSE(is_valid_artifact(bad)) << bad;
}

TEST(ModelStoreRoot, DefaultAndConfiguredRoots) {
  TempDir dir;
  AppState one = open_test_library(dir / "one");
  AppState two = open_test_library(dir / "two");
  EXPECT_EQ(model_store_root(one), dir / "one" / "models" / "managed");

  const fs::path shared = dir / "shared";
  fs::create_directories(shared);
  // Both libraries get the same configured root; the key made from each library's own path keeps
  // their stores apart below it.
  set_root(one, shared);
  set_root(two, shared);
  const fs::path root_one = model_store_root(one);
  const fs::path root_two = model_store_root(two);
  EXPECT_EQ(root_one, shared / "ToviDesign-models" / key_of(dir / "one"));
  EXPECT_EQ(root_two, shared / "ToviDesign-models" / key_of(dir / "two"));
  EXPECT_NE(root_one, root_two);

  // Each library claims its own folder, and neither can use the other's.
  EXPECT_TRUE(claim_model_store(one.db, root_one).ok());
  EXPECT_TRUE(claim_model_store(two.db, root_two).ok());
  // The folder already carries the other library's marker, yet the message is about the place:
  // whether the path belongs to this library is settled before the marker is judged.
  EXPECT_EQ(claim_model_store(one.db, root_two).error().message, "模型存储目录与资料库不匹配");
  EXPECT_FALSE(check_store_owner(one.db, root_two).value());

  // An unreadable settings row means the default place.
  ASSERT_TRUE(exec_batch(one.db, "DROP TABLE model_service_config").ok());
  EXPECT_EQ(model_store_root(one), dir / "one" / "models" / "managed");
}

TEST(ModelStoreOpen, RefusesRelativeRootAndPlacesLocksBesideTheLibrary) {
  TempDir dir;
  AppState state = open_test_library(dir.path());
  EXPECT_EQ(open_model_store(state.db, "models/managed").error().message, "模型存储必须使用绝对目录");
  auto store = open_model_store(state.db, dir / "elsewhere");
  ASSERT_TRUE(store.ok());
  EXPECT_EQ(store->root, dir / "elsewhere");
  // The locks lie beside library.db and not in the store, so changing the store root does not
  // change which lock files are used.
  EXPECT_EQ(store->lock_dir, dir / ".tovi-model-locks");
  // Opening only works out paths; the folder is made later, by the claim.
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));

  // A database in memory has no file to put locks beside, so they go into the store itself, and
  // with no library path to compare, any root counts as belonging.
  auto memory = open_database(":memory:", SQLITE_OPEN_READWRITE, 1000);
  ASSERT_TRUE(memory.ok());
  EXPECT_FALSE(library_db_path(*memory).has_value());
  EXPECT_EQ(open_model_store(*memory, "/tmp/store").value().lock_dir, fs::path("/tmp/store/.tovi-model-locks"));
  EXPECT_TRUE(store_belongs_to_library(*memory, "/anywhere").value());
}

TEST(ModelStoreOwner, ClaimWritesOneMarkerOfThisLibrary) {
  TempDir dir;
  AppState state = open_test_library(dir / "lib");
  const fs::path root = model_store_root(state);
  // A folder without a marker is simply not owned: the answer is false, not an error.
  EXPECT_FALSE(check_store_owner(state.db, dir / "lib").value());

  auto claimed = claim_model_store(state.db, root);
  ASSERT_TRUE(claimed.ok()) << claimed.error().joined();
  EXPECT_EQ(*claimed, canonical_path(root).value());
  const std::string marker = read_file(root / ".tovi-model-store-owner");
  const std::string db_path = path_text(canonical_path(dir / "lib" / "library.db").value());
  // The token is the SHA-256 of nonce, one zero byte and the canonical database path, 64 hex
  // digits in all. The zero byte is built with std::string(1, '\0') because a "\0" literal would
  // be appended as an empty string.
  EXPECT_EQ(marker, sha256_hex(nonce_of(state.db) + std::string(1, '\0') + db_path));
  EXPECT_EQ(marker, store_owner_token(state.db).value());
  // The marker is the only name in the root, so the claim leaves no helper file behind.
  EXPECT_EQ(names_in(root), std::vector<std::string>{".tovi-model-store-owner"});
  EXPECT_TRUE(check_store_owner(state.db, root).value());

  // Claiming again keeps the marker as it is.
  EXPECT_TRUE(claim_model_store(state.db, root).ok());
  EXPECT_EQ(read_file(root / ".tovi-model-store-owner"), marker);

  // A renewed nonce (a copied library) makes the store another library's.
  ASSERT_TRUE(exec_batch(state.db, "UPDATE tovi_model_store_identity SET nonce=lower(hex(randomblob(16)))").ok());
  EXPECT_FALSE(check_store_owner(state.db, root).value());
  // The place still matches, so this time the refusal comes from the marker, which was made with
  // the old nonce.
  EXPECT_EQ(claim_model_store(state.db, root).error().message, "模型存储已由其他资料库使用");
  EXPECT_EQ(read_file(root / ".tovi-model-store-owner"), marker);
}

TEST(ModelStoreOwner, MarkerOfAnotherShapeIsNeverRewritten) {
  struct Case {
    const char* label;
    std::string content;  // empty: a folder
  };
  // One byte short, one byte long, the right length with the wrong content, and a folder where the
  // file should be. The label names the case when a check fails.
  const std::vector<Case> cases = {{"63 bytes", std::string(63, 'a')},
                                   {"65 bytes", std::string(65, 'a')},
                                   {"foreign token", std::string(64, 'a')},
                                   {"folder", ""}};
  for (const Case& c : cases) {
    TempDir dir;
    AppState state = open_test_library(dir / "lib");
    const fs::path root = model_store_root(state);
    fs::create_directories(root);
    const fs::path marker = root / ".tovi-model-store-owner";
    if (c.content.empty()) {
      fs::create_directories(marker);
    } else {
      write_file(marker, c.content);
    }
    EXPECT_FALSE(check_store_owner(state.db, root).value()) << c.label;
    EXPECT_EQ(claim_model_store(state.db, root).error().message, "模型存储已由其他资料库使用") << c.label;
    if (!c.content.empty()) {
      EXPECT_EQ(read_file(marker), c.content) << c.label;
    }
    // The refused claim must not leave a second file beside the marker.
    EXPECT_EQ(names_in(root).size(), 1u) << c.label;
  }
}

TEST(ModelStoreOwner, MarkerOfTheRightTokenAsALinkIsRefused) {
  TempDir dir;
  AppState state = open_test_library(dir / "lib");
  const fs::path root = model_store_root(state);
  fs::create_directories(root);
  // The target holds exactly the right token, so the refusal can only come from the marker being a
  // link.
  write_file(dir / "token", store_owner_token(state.db).value());
  fs::create_symlink(dir / "token", root / ".tovi-model-store-owner");
  EXPECT_FALSE(check_store_owner(state.db, root).value());
  EXPECT_EQ(claim_model_store(state.db, root).error().message, "模型存储已由其他资料库使用");
}

TEST(ModelStoreOwner, MovedLibraryNoLongerOwnsItsManagedStore) {
  TempDir dir;
  {
    // The inner scope closes the old library's database before its folder is renamed.
    AppState state = open_test_library(dir / "old");
    ASSERT_TRUE(claim_model_store(state.db, model_store_root(state)).ok());
  }
  fs::rename(dir / "old", dir / "new");
  AppState moved = open_test_library(dir / "new");
  const fs::path root = model_store_root(moved);
  // The default root moves along with the library, so the place still matches. The marker was made
  // from the old database path, though, and the token for the new path differs.
  EXPECT_TRUE(store_belongs_to_library(moved.db, root).value());
  EXPECT_FALSE(check_store_owner(moved.db, root).value());
  EXPECT_EQ(claim_model_store(moved.db, root).error().message, "模型存储已由其他资料库使用");
}

TEST(ModelStoreOwner, RootMustBeACreatablePlainFolder) {
  TempDir dir;
  AppState state = open_test_library(dir / "lib");
  const fs::path root = model_store_root(state);
  fs::create_directories(root.parent_path());
  // A plain file stands where the store root should be, so no folder can be made below it.
  write_file(root, "x");
  EXPECT_EQ(claim_model_store(state.db, root / "inner").error().message, "无法创建模型存储");
  fs::remove(root);
  fs::create_directories(dir / "real");
  // The link leads to a real folder, which is refused all the same, and the check below shows that
  // no marker was written through it.
  fs::create_directory_symlink(dir / "real", root);
  EXPECT_EQ(claim_model_store(state.db, root).error().message, "模型目录必须是普通目录");
  EXPECT_TRUE(names_in(dir / "real").empty());
}

TEST(ModelStoreOwner, ConcurrentClaimsFromManyProcessesLeaveOneMarker) {
  TempDir dir;
  AppState state = open_test_library(dir / "lib");
  const fs::path root = model_store_root(state);
  std::vector<std::unique_ptr<Holder>> claimers;
  // All eight processes are started before the first answer is read, so their claims can overlap.
  // Each must report success, as they act for the same library.
  for (int i = 0; i < 8; ++i)
    claimers.push_back(
        std::make_unique<Holder>(std::vector<std::string>{"claim", (dir / "lib").string(), root.string()}));
  for (auto& claimer : claimers) EXPECT_EQ(claimer->line(), "claimed");
  claimers.clear();
  EXPECT_EQ(names_in(root), std::vector<std::string>{".tovi-model-store-owner"});
  EXPECT_TRUE(check_store_owner(state.db, root).value());
}

TEST(ModelLock, HeldLockIsBusyFromThisAndAnotherProcess) {
  TempDir dir;
  const fs::path locks = dir / "locks";
  EXPECT_EQ(lock_model(locks, "Qwen-asr").error().message, "模型标识无效");

  // The result has two layers: an error means that locking failed, an empty value that someone
  // else holds the lock. A value holds the lock for as long as it lives.
  auto first = lock_model(locks, "qwen-asr");
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->has_value());
  // A second attempt is busy even within the same process, while another model's lock stays free.
  EXPECT_FALSE(lock_model(locks, "qwen-asr").value().has_value());
  EXPECT_TRUE(lock_model(locks, "cutout").value().has_value());
  {
    Holder other({"lock", locks.string(), "qwen-asr"});
    EXPECT_EQ(other.line(), "busy");
  }
  // Releasing the lock leaves its file in place, so the presence of the file says nothing about
  // whether the model is locked.
  first->reset();
  EXPECT_TRUE(fs::exists(locks / "qwen-asr.lock"));

  Holder holder({"lock", locks.string(), "qwen-asr"});
  EXPECT_EQ(holder.line(), "locked");
  EXPECT_FALSE(lock_model(locks, "qwen-asr").value().has_value());
  // require_model_lock turns the busy case into an error, for callers that cannot go on without
  // the lock.
  EXPECT_EQ(require_model_lock(locks, "qwen-asr").error().message, "此模型的安装或恢复正在运行");
  holder.release();
  // The lock taken here is a temporary and is released at the end of the statement.
  EXPECT_TRUE(require_model_lock(locks, "qwen-asr").ok());

  // This holder gets no chance to release anything. The lock must end with its process, so that a
  // crash does not block the model for good.
  Holder killed({"lock", locks.string(), "erase"});
  EXPECT_EQ(killed.line(), "locked");
  EXPECT_FALSE(lock_model(locks, "erase").value().has_value());
  killed.kill_hard();
  EXPECT_TRUE(lock_model(locks, "erase").value().has_value());
}

TEST(ModelLock, LockFolderThatCannotBeCreated) {
  TempDir dir;
  // A plain file in place of the parent folder makes creating the lock folder fail.
  write_file(dir / "file", "x");
  EXPECT_EQ(lock_model(dir / "file" / "locks", "erase").error().message, "无法创建模型锁目录");
}

TEST(ModelJobDirs, InstallJobDirAndLocationChecks) {
  TempDir dir;
  const fs::path root = dir / "store";
  ModelInstallJob job{kArtifact, "r1", root, "[]", "staging", 1};
  // Only builds the path root/model/kind/artifact and checks the job's values; nothing exists on
  // disk yet.
  EXPECT_EQ(install_job_dir(job, "erase", ModelDirKind::kStaging).value(), root / "erase" / "staging" / kArtifact);
  EXPECT_EQ(install_job_dir(job, "erase", ModelDirKind::kVersions).value(), root / "erase" / "versions" / kArtifact);
  // A relative root, an artifact that would climb out of the store, and one of 31 digits. Each is
  // refused before a path is made from it.
  for (const ModelInstallJob& bad : {ModelInstallJob{kArtifact, "r1", "store", "[]", "staging", 1},
                                     ModelInstallJob{"../../x", "r1", root, "[]", "staging", 1},
                                     ModelInstallJob{kArtifact.substr(1), "r1", root, "[]", "staging", 1}})
    EXPECT_EQ(install_job_dir(bad, "erase", ModelDirKind::kStaging).error().message, "模型安装记录位置无效");

  const fs::path staging = root / "erase" / "staging" / kArtifact;
  EXPECT_EQ(check_model_dir(staging).error().message, "模型目录不存在");
  fs::create_directories(root);
  // The root exists now but the job folder does not, and the location check reports that in the
  // same words as the plain check.
  EXPECT_EQ(check_version_dir_location(job, "erase", ModelDirKind::kStaging).error().message, "模型目录不存在");
  fs::create_directories(staging);
  EXPECT_EQ(check_model_dir(staging).value(), canonical_path(staging).value());
  EXPECT_EQ(check_version_dir_location(job, "erase", ModelDirKind::kStaging).value(), canonical_path(staging).value());

  // A job folder replaced by a link, or reached through a linked parent.
  fs::create_directories(dir / "elsewhere" / kArtifact);
  fs::remove(staging);
  fs::create_directory_symlink(dir / "elsewhere" / kArtifact, staging);
  // The link leads to a real folder, yet the last part of the path must itself be a folder.
  EXPECT_EQ(check_model_dir(staging).error().message, "模型目录必须是普通目录");
  // Removes the link only; the folder it leads to stays and is used again below.
  fs::remove(staging);
  fs::remove(root / "erase" / "staging");
  fs::create_directory_symlink(dir / "elsewhere", root / "erase" / "staging");
  // check_model_dir looks only at the last part of the path, so a linked parent passes. The
  // location check compares the resolved place: staging leads to elsewhere, which is not where the
  // job says the folder should be.
  EXPECT_TRUE(check_model_dir(staging).ok());
  EXPECT_EQ(check_version_dir_location(job, "erase", ModelDirKind::kStaging).error().message,
            "模型目录位置与安装任务不一致");

  write_file(root / "erase" / "versions" / kArtifact, "not a folder");
  EXPECT_EQ(check_version_dir_location(job, "erase", ModelDirKind::kVersions).error().message,
            "模型目录必须是普通目录");
}

TEST(ModelRows, LoadersReadTheirRows) {
  TempDir dir;
  AppState state = open_test_library(dir.path());
  EXPECT_FALSE(load_install_job(state.db, "erase").value().has_value());
  EXPECT_FALSE(load_model_selection(state.db, "erase").value().has_value());
  EXPECT_FALSE(model_removal_pending(state.db, "erase").value());
  auto missing = load_model_version(state.db, "erase", kArtifact);
  // A missing job or selection is an ordinary empty result, but a missing version is an error, and
  // it carries a cause.
  EXPECT_EQ(missing.error().message, "模型版本登记缺失");
  EXPECT_FALSE(missing.error().causes.empty());

  // The inserts name no columns, so their values must follow the column order of the tables. The
  // two removal rows differ in their second value, 1 for erase and 0 for cutout, which is what
  // tells pending from recorded below.
  ASSERT_TRUE(exec_batch(state.db, "INSERT INTO tovi_model_jobs VALUES('erase','" + kArtifact +
                                       "','r1','/store','[]','verifying',42);"
                                       "INSERT INTO tovi_model_versions VALUES('erase','" +
                                       kArtifact + "','r1','/store/erase/versions/" + kArtifact +
                                       "','[[\"a\",1,\"x\"]]',7);"
                                       "INSERT INTO tovi_model_selection VALUES('erase','" +
                                       kArtifact +
                                       "',NULL);"
                                       "INSERT INTO tovi_model_selection VALUES('cutout','a','b');"
                                       "INSERT INTO tovi_model_removals VALUES('erase',1,5);"
                                       "INSERT INTO tovi_model_removals VALUES('cutout',0,5);")
                  .ok());
  auto job = load_install_job(state.db, "erase").value();
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->artifact, kArtifact);
  EXPECT_EQ(job->revision, "r1");
  EXPECT_EQ(job->root, fs::path("/store"));
  EXPECT_EQ(job->manifest, "[]");
  EXPECT_EQ(job->state, "verifying");
  EXPECT_EQ(job->updated_at, 42);
  auto version = load_model_version(state.db, "erase", kArtifact).value();
  EXPECT_EQ(version.revision, "r1");
  EXPECT_EQ(version.directory, fs::path("/store/erase/versions/" + kArtifact));
  EXPECT_EQ(version.manifest, "[[\"a\",1,\"x\"]]");
  auto selection = load_model_selection(state.db, "erase").value();
  EXPECT_EQ(selection->active, kArtifact);
  // A NULL previous is read as no value, not as an empty string.
  EXPECT_FALSE(selection->previous.has_value());
  EXPECT_EQ(load_model_selection(state.db, "cutout").value()->previous, std::optional<std::string>("b"));
  // Pending needs the value 1, so the cutout row does not count here, though
  // model_removal_recorded below finds both.
  EXPECT_TRUE(model_removal_pending(state.db, "erase").value());
  EXPECT_FALSE(model_removal_pending(state.db, "cutout").value());

  auto store = open_model_store(state.db, model_store_root(state));
  EXPECT_TRUE(model_removal_recorded(*store, "erase").value());
  EXPECT_TRUE(model_removal_recorded(*store, "cutout").value());
  EXPECT_FALSE(model_removal_recorded(*store, "qwen-asr").value());
  // A malformed id is an error and not a plain false, so it cannot be taken for a model without a
  // removal.
  EXPECT_EQ(model_removal_recorded(*store, "Erase").error().message, "模型标识无效");
}

}  // namespace
}  // namespace tovi::test
