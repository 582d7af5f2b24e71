// Model policy: the settings row and its updates, the memory budget and its
// leases across real processes, the free-space check and the download
// command.
#include "core/models/model_policy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/models/model_store.h"
#include "shared/model_pins.h"
#include "shared/paths.h"
#include "shared/platform_files.h"
#include "tests/core/models/model_fixtures.h"

namespace tovi::test {
namespace {
namespace fs = std::filesystem;

// The operand is 64 bits wide before the shift, so products such as 16 * kGiB, which is 2^34, do
// not overflow a 32-bit integer.
constexpr uint64_t kGiB = uint64_t{1} << 30;

// Reads the row back through load_model_service_config instead of using the reply of an update, so
// a refused update that had already written some of its fields would show in the comparison.
Json stored_row(AppState& state) {
  auto config = load_model_service_config(state).value();
  return Json{{"root", config.root},
              {"idle", config.idle_minutes},
              {"budget", config.memory_budget_mib},
              {"proxy", config.proxy}};
}

TEST(ModelSettings, DefaultsAndTheirJsonForm) {
  TempDir dir;
  AppState state = open_test_library(dir.path());
  // The default of 5 minutes is reported in seconds: 5 * 60 = 300.
  EXPECT_EQ(model_idle_seconds(state), 300u);
  const Json settings = model_settings_json(state).value();
  // The eight keys are checked one by one below, so the count is what makes an additional key
  // fail.
  EXPECT_EQ(settings.size(), 8u);
  EXPECT_EQ(settings["root"], "");
  EXPECT_EQ(settings["defaultRoot"], path_text(dir / "models" / "managed"));
  EXPECT_EQ(settings["effectiveRoot"], settings["defaultRoot"]);
  EXPECT_EQ(settings["idleMinutes"], 5);
  EXPECT_EQ(settings["memoryBudgetMiB"], 0);
  // A stored budget of 0 lets the machine's memory decide, so the expected figure is computed here
  // instead of being a constant. The shift by 20 turns bytes into MiB.
  EXPECT_EQ(settings["effectiveMemoryBudgetMiB"], model_memory_budget(load_model_service_config(state).value()) >> 20);
  EXPECT_EQ(settings["proxy"], "system");
  EXPECT_EQ(settings["source"], "huggingface");

  // Zero is a real setting and must come back as 0 seconds, not be taken for a missing value and
  // replaced by 300.
  ASSERT_TRUE(exec_batch(state.db, "UPDATE model_service_config SET idle_minutes=0 WHERE id=1").ok());
  EXPECT_EQ(model_idle_seconds(state), 0u);
  // With the table gone, the idle time falls back to its default, while reading the settings and
  // updating them report an error. Even an update with no keys fails.
  ASSERT_TRUE(exec_batch(state.db, "DROP TABLE model_service_config").ok());
  EXPECT_EQ(model_idle_seconds(state), 300u);
  EXPECT_FALSE(model_settings_json(state).ok());
  EXPECT_FALSE(update_model_settings(state, Json::object()).ok());
}

// All cases run in order against one library, so an accepted update is the starting point of the
// next case. The later rows therefore keep the root or idle time set before them, and reordering
// the cases changes the expected rows.
TEST(ModelSettings, UpdatesAreCheckedInKeyOrderAndStoredWhole) {
  TempDir dir;
  AppState state = open_test_library(dir / "lib");
  const fs::path folder = dir / "models";
  fs::create_directories(folder);
  const std::string folder_text = folder.string();
  struct Case {
    Json value;
    const char* error;  // null: accepted
    Json row;           // the stored row afterwards
  };
  const Json defaults = {{"root", ""}, {"idle", 5}, {"budget", 0}, {"proxy", "system"}};
  // Keys are examined in sorted order, not as written: with root and proxy both wrong, the proxy
  // message comes back. One bad key refuses the whole object, so idleMinutes 0 beside an unknown
  // key leaves 5 stored. The limits 120 and 262144 are themselves accepted, and 2.0 is refused
  // because it is a floating-point value. Surrounding blanks are trimmed from root, including the
  // wide space U+3000, and a root of blanks alone becomes empty.
  const std::vector<Case> cases = {
      {Json::array(), "模型设置必须为对象", defaults},
      {{{"idleMinutes", 121}, {"root", 5}}, "闲置卸载时间须为 0 至 120 分钟", defaults},
      {{{"root", 5}, {"proxy", "bad"}}, "请选择环境代理或直连", defaults},
      {{{"idleMinutes", -1}}, "闲置卸载时间须为 0 至 120 分钟", defaults},
      {{{"idleMinutes", 2.0}}, "闲置卸载时间须为 0 至 120 分钟", defaults},
      {{{"idleMinutes", "2"}}, "闲置卸载时间须为 0 至 120 分钟", defaults},
      {{{"memoryBudgetMiB", 262145}}, "内存预算须为 0 至 262144 MiB", defaults},
      {{{"memoryBudgetMiB", 1.5}}, "内存预算须为 0 至 262144 MiB", defaults},
      {{{"root", 5}}, "模型文件夹必须为路径", defaults},
      {{{"root", "relative/models"}}, "请选择现有的绝对目录作为模型文件夹", defaults},
      {{{"root", (dir / "missing").string()}}, "请选择现有的绝对目录作为模型文件夹", defaults},
      {{{"root", folder_text + std::string(1, '\0') + "x"}}, "请选择现有的绝对目录作为模型文件夹", defaults},
      {{{"source", "modelscope"}}, "当前模型服务不提供此设置", defaults},
      {{{"colour", 1}}, "当前模型服务不提供此设置", defaults},
      {{{"idleMinutes", 0}, {"extra", true}}, "当前模型服务不提供此设置", defaults},
      {Json::object(), nullptr, defaults},
      {{{"source", "huggingface"}}, nullptr, defaults},
      {{{"idleMinutes", 120}, {"memoryBudgetMiB", 262144}, {"proxy", "direct"}, {"root", "  " + folder_text + "\t"}},
       nullptr,
       {{"root", folder_text}, {"idle", 120}, {"budget", 262144}, {"proxy", "direct"}}},
      {{{"idleMinutes", 0}}, nullptr, {{"root", folder_text}, {"idle", 0}, {"budget", 262144}, {"proxy", "direct"}}},
      {{{"root", "  \u3000 "}, {"memoryBudgetMiB", 0}, {"proxy", "system"}},
       nullptr,
       {{"root", ""}, {"idle", 0}, {"budget", 0}, {"proxy", "system"}}},
  };
  for (const Case& c : cases) {
    auto updated = update_model_settings(state, c.value);
    if (c.error) {
      ASSERT_FALSE(updated.ok()) << c.value.dump();
      EXPECT_EQ(updated.error().message, c.error) << c.value.dump();
    } else {
      ASSERT_TRUE(updated.ok()) << c.value.dump() << updated.error().joined();
      // The reply of an accepted update has to match a fresh read of the settings.
      EXPECT_EQ(*updated, model_settings_json(state).value());
    }
    // Checked for both outcomes: a refusal must leave the row as it was, and an update that names
    // some keys must keep the others.
    EXPECT_EQ(stored_row(state), c.row) << c.value.dump();
  }
  // A blank root returns the store to the default place.
  EXPECT_EQ(model_settings_json(state).value()["effectiveRoot"], path_text(dir / "lib" / "models" / "managed"));
}

TEST(ModelSettings, RootIsStoredCanonical) {
  TempDir dir;
  AppState state = open_test_library(dir / "lib");
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  // The path goes through the link, back up and through the link again. What is stored must be the
  // real folder, with neither the link nor the dots left in it.
  auto updated = update_model_settings(state, {{"root", (dir / "link" / ".." / "link").string()}});
  ASSERT_TRUE(updated.ok()) << updated.error().joined();
  const std::string canonical = canonical_path(dir / "real").value().string();
  EXPECT_EQ((*updated)["root"], canonical);
  EXPECT_EQ((*updated)["effectiveRoot"], path_text(model_store_root(state)));
  // Under a chosen root the store sits two levels down, inside a ToviDesign-models folder, so it
  // does not mix with whatever else the user keeps there.
  EXPECT_EQ(model_store_root(state).parent_path(), fs::path(canonical) / "ToviDesign-models");
}

// Without a setting the budget is three quarters of physical memory: 16384 MiB gives 12288. The
// division comes first, so 7 bytes give 7 / 4 * 3 = 3, where multiplying first would give 5.
// Memory that is unknown or reported as 0 falls back to 4 GiB. A setting of 6144 MiB replaces the
// share and gives 6 GiB.
TEST(ModelMemory, BudgetFromSettingsOrPhysicalMemory) {
  ModelServiceConfig config;
  EXPECT_EQ(model_memory_budget(config, 16 * kGiB) >> 20, 12288u);
  EXPECT_EQ(model_memory_budget(config, std::nullopt), 4 * kGiB);
  EXPECT_EQ(model_memory_budget(config, 0), 4 * kGiB);
  EXPECT_EQ(model_memory_budget(config, 7), 3u);
  config.memory_budget_mib = 6144;
  EXPECT_EQ(model_memory_budget(config, 16 * kGiB), 6 * kGiB);
}

// Fixes the budget at 6 GiB so that the sums in these tests do not depend on the memory of the
// machine. Leases are files in one folder below the library directory, which is how separate
// processes see each other's.
class ModelLeases : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = std::make_unique<AppState>(open_test_library(dir_.path()));
    ASSERT_TRUE(exec_batch(state_->db, "UPDATE model_service_config SET memory_budget_mib=6144 WHERE id=1").ok());
  }
  fs::path leases() const { return dir_ / ".tovi-model-memory"; }
  std::vector<std::string> lease_names() const {
    std::vector<std::string> names;
    // The manager lock shares the folder but is no lease, and would add one to the counts.
    for (const std::string& name : names_in(leases()))
      if (name != "manager.lock") names.push_back(name);
    return names;
  }
  // Starts a holder on the same library directory, with the size passed in decimal. The pointer
  // keeps it alive until the test releases it, kills it or ends.
  std::unique_ptr<Holder> hold_lease(uint64_t bytes) {
    return std::make_unique<Holder>(std::vector<std::string>{"lease", dir_.path().string(), std::to_string(bytes)});
  }

  // Members are destroyed in reverse order, so the library state goes before the directory it was
  // opened in. Keep dir_ first.
  TempDir dir_;
  std::unique_ptr<AppState> state_;
};

TEST_F(ModelLeases, ZeroBytesIsRefused) {
  EXPECT_EQ(acquire_model_memory(*state_, 0).error().message, "模型任务必须声明内存用量");
  // The refusal comes before anything is written, so not even the lease folder appears.
  EXPECT_FALSE(fs::exists(leases()));
}

TEST_F(ModelLeases, LiveLeasesOfOtherProcessesFillTheBudget) {
  auto first = hold_lease(3 * kGiB);
  auto second = hold_lease(3 * kGiB);
  // 3 GiB is 0xc0000000, written as 16 hex digits at the start of the lease name. Reading the line
  // also establishes that the child has its lease before this process asks for memory.
  EXPECT_TRUE(first->line().starts_with("leased 00000000c0000000-"));
  EXPECT_TRUE(second->line().starts_with("leased 00000000c0000000-"));
  auto refused = acquire_model_memory(*state_, 1);
  ASSERT_FALSE(refused.ok());
  // The two leases use up all 6 GiB. The single byte asked for is rounded up to 1 MiB in the
  // message.
  EXPECT_EQ(refused.error().message, "模型内存预算不足：任务预计需要 1 MiB，当前剩余 0 MiB");
  EXPECT_EQ(lease_names().size(), 2u);

  // A holder that ended normally leaves its file to the next acquisition.
  first->release();
  auto granted = acquire_model_memory(*state_, 2 * kGiB + 1);
  ASSERT_TRUE(granted.ok()) << granted.error().joined();
  EXPECT_EQ(granted->bytes, 2 * kGiB + 1);
  // Still two files: this acquisition deleted the released lease and added its own.
  EXPECT_EQ(lease_names().size(), 2u);
  // 6 GiB less 3 GiB less 2 GiB and one byte leaves one byte short of 1 GiB. The remainder is
  // rounded down to 1023 MiB, so the message never shows enough room for a request it refuses.
  EXPECT_EQ(acquire_model_memory(*state_, kGiB).error().message,
            "模型内存预算不足：任务预计需要 1024 MiB，当前剩余 1023 MiB");
}

TEST_F(ModelLeases, LeasesOfThisProcessCountUntilClosed) {
  auto one = acquire_model_memory(*state_, 3 * kGiB);
  auto two = acquire_model_memory(*state_, 3 * kGiB);
  ASSERT_TRUE(one.ok() && two.ok());
  const std::string name = one->path.filename().string();
  // 16 size digits, a dash, 32 id digits and the 6 characters of the suffix make 55.
  EXPECT_EQ(name.size(), 55u);
  EXPECT_TRUE(name.starts_with("00000000c0000000-"));
  EXPECT_TRUE(name.ends_with(".lease"));
  EXPECT_EQ(name.substr(17, 32).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(acquire_model_memory(*state_, 1).ok());
  EXPECT_TRUE(fs::exists(one->path));
  // Closing the file gives up the lease but leaves the file on disk. The next acquisition finds it
  // unlocked, deletes it and reuses its share, while the second lease, still open, stays.
  one->file.close();
  EXPECT_TRUE(acquire_model_memory(*state_, 1).ok());
  EXPECT_FALSE(fs::exists(one->path));
  EXPECT_TRUE(fs::exists(two->path));
}

TEST_F(ModelLeases, DeadHolderLeaseIsDeletedByTheNextAcquisition) {
  auto holder = hold_lease(5 * kGiB);
  ASSERT_TRUE(holder->line().starts_with("leased "));
  EXPECT_FALSE(acquire_model_memory(*state_, 2 * kGiB).ok());
  holder->kill_hard();
  // A killed process cannot tidy up, so its file outlives it. Only the lock has gone, and that is
  // what marks the lease as dead.
  ASSERT_EQ(lease_names().size(), 1u);
  auto lease = acquire_model_memory(*state_, 2 * kGiB);
  ASSERT_TRUE(lease.ok()) << lease.error().joined();
  // The exact list shows both that the old file was deleted and that the new lease is the only one
  // left.
  EXPECT_EQ(lease_names(), std::vector<std::string>{lease->path.filename().string()});
}

TEST_F(ModelLeases, OnlyWellFormedLeaseNamesCount) {
  fs::create_directories(leases());
  const std::string id32 = "0123456789abcdef0123456789ABCDEF";
  // Each name breaks one rule: suffix in capitals, an id of 31 or 33 digits, the dash one place
  // early at the right total length, a digit that is not hex, and an unrelated file. None is
  // locked, so a name wrongly taken for a lease would be deleted as orphaned, and the loop below
  // would notice.
  const std::vector<std::string> ignored = {
      "0000000180000000-" + id32 + ".LEASE",  "0000000180000000-" + id32.substr(1) + ".lease",
      "0000000180000000-" + id32 + "0.lease", "000000018000000-0" + id32 + ".lease",
      "000000018000000g-" + id32 + ".lease",  "notes.txt",
  };
  for (const std::string& name : ignored) write_file(leases() / name, "");
  // The name is well formed but belongs to a folder, and further down to a symbolic link. Neither
  // is a lease, and both must survive.
  fs::create_directories(leases() / ("0000000180000000-" + id32.substr(0, 31) + "0.lease"));
  write_file(dir_ / "target", "");
  fs::create_symlink(dir_ / "target", leases() / ("0000000180000000-" + id32.substr(0, 31) + "1.lease"));
  // An upper-case size and id still name a lease, and this one is orphaned.
  write_file(leases() / ("00000001800000AB-" + id32 + ".lease"), "");

  auto lease = acquire_model_memory(*state_, 6 * kGiB);
  ASSERT_TRUE(lease.ok()) << lease.error().joined();
  for (const std::string& name : ignored) EXPECT_TRUE(fs::exists(leases() / name)) << name;
  EXPECT_FALSE(fs::exists(leases() / ("00000001800000AB-" + id32 + ".lease")));
  // The three besides the ignored names are the folder, the link and the lease just granted.
  EXPECT_EQ(lease_names().size(), ignored.size() + 3);
}

TEST_F(ModelLeases, SumsSaturateInsteadOfWrapping) {
  // Two live leases whose sizes together pass 2^64 leave nothing, not a
  // wrapped-around remainder.
  fs::create_directories(leases());
  std::vector<LockFile> held;
  // The files are made by hand because no acquisition within the budget could produce such sizes.
  // Modulo 2^64 they equal -1 and -16, so plain subtraction would leave 6 GiB plus 17 bytes and
  // grant the request.
  for (const char* size : {"ffffffffffffffff", "fffffffffffffff0"}) {
    const fs::path path = leases() / (std::string(size) + "-0123456789abcdef0123456789abcdef.lease");
    auto file = open_lock_file(path, LockOpen::kCreateNew);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(try_lock_exclusive(*file, path).value());
    // The lock lasts as long as the open file, so it is moved out of the loop. Otherwise the lease
    // would count as orphaned by the time of the acquisition.
    held.push_back(std::move(file).value());
  }
  EXPECT_EQ(acquire_model_memory(*state_, 1).error().message, "模型内存预算不足：任务预计需要 1 MiB，当前剩余 0 MiB");
  EXPECT_EQ(lease_names().size(), 2u);
}

TEST(ModelDiskSpace, PassesWithRoomFailsWithout) {
  TempDir dir;
  EXPECT_TRUE(ensure_model_disk_space(dir.path(), 1).ok());
  // A folder that does not exist cannot be measured, and the check then passes whatever the size.
  EXPECT_TRUE(ensure_model_disk_space(dir / "missing", UINT64_MAX).ok());
  auto refused = ensure_model_disk_space(dir.path(), UINT64_MAX);
  ASSERT_FALSE(refused.ok());
  // 2^64 - 1 bytes rounded up to MiB is 2^44 = 17592186044416. The free space differs between
  // machines, so only the text around it is compared.
  EXPECT_TRUE(refused.error().message.starts_with("模型目录空间不足：至少需要 17592186044416 MiB，当前可用 "));
  EXPECT_TRUE(refused.error().message.ends_with(" MiB"));
}

TEST(ModelDownload, OnlyPlainHubAddresses) {
  TempDir dir;
  AppState state = open_test_library(dir.path());
  const std::string hub(MODEL_HUB_ORIGIN);
  ASSERT_TRUE(hub.starts_with("https://") && hub.ends_with("/"));
  // Drops the 8 characters of the scheme and the final slash, 9 in all, leaving the bare host.
  const std::string authority = hub.substr(8, hub.size() - 9);
  struct Case {
    std::string url;
    const char* error;
  };
  // Two messages tell the cases apart: a wrong scheme, host or port is an unsupported address,
  // while a bad path below the right origin is an invalid one. The origin is matched with its
  // slash, so a longer host that merely begins with the hub's name fails. A quote in the path
  // would end the quoted value in curl's configuration.
  const std::vector<Case> cases = {
      {hub + "org/model/resolve/0123abc/onnx/model_quantized.onnx", nullptr},
      {hub + "a", nullptr},
      {hub, "模型下载地址无效"},
      {hub + "/org/model", "模型下载地址无效"},
      {hub + "org/model%2e.bin", "模型下载地址无效"},
      {hub + "org/model.bin?download=1", "模型下载地址无效"},
      {hub + "org/model.bin#x", "模型下载地址无效"},
      {hub + "org/../model.bin", "模型下载地址无效"},
      {hub + "org/model bin", "模型下载地址无效"},
      {hub + "org/model\"bin", "模型下载地址无效"},
      {"https://" + authority + ":8443/org/model.bin", "未获支持的模型下载地址"},
      {"http://" + authority + "/org/model.bin", "未获支持的模型下载地址"},
      {"https://example.com/org/model.bin", "未获支持的模型下载地址"},
      {"https://" + authority + ".example.com/org", "未获支持的模型下载地址"},
      {"", "未获支持的模型下载地址"},
  };
  for (const Case& c : cases) {
    auto command = model_download_command(state, c.url);
    if (c.error) {
      ASSERT_FALSE(command.ok()) << c.url;
      EXPECT_EQ(command.error().message, c.error) << c.url;
    } else {
      ASSERT_TRUE(command.ok()) << c.url << command.error().joined();
      ASSERT_TRUE(command->stdin_bytes);
      EXPECT_TRUE(command->stdin_bytes->ends_with("url = \"" + c.url + "\"\n")) << *command->stdin_bytes;
    }
  }
}

TEST(ModelDownload, ArgumentsInOrderWithEitherProxyChoice) {
  TempDir dir;
  AppState state = open_test_library(dir.path());
  const std::string url = std::string(MODEL_HUB_ORIGIN) + "org/model/resolve/main/vocab.json";
  const std::vector<std::string> argv = {"-q", "--config", "-"};
  // These limits come first, followed by the proxy lines, the caller's own options and finally the
  // address. The system proxy choice adds no lines at all.
  const std::string head = "proto = \"=https\"\nproto-redir = \"=https\"\nmax-redirs = \"8\"\n";
  const std::string tail = "url = \"" + url + "\"\n";

  auto system = model_download_command(state, url).value();
  EXPECT_EQ(system.program, "/usr/bin/curl");
  EXPECT_EQ(system.args, argv);
  EXPECT_EQ(system.stdin_bytes, head + tail);

  ASSERT_TRUE(update_model_settings(state, {{"proxy", "direct"}}).ok());
  auto direct = model_download_command(state, url, CurlConfig().flag("fail").set("output", "/x y")).value();
  EXPECT_EQ(direct.args, argv);
  EXPECT_EQ(direct.stdin_bytes, head + "proxy = \"\"\nnoproxy = \"*\"\nfail\noutput = \"/x y\"\n" + tail);

  // A curl shipped beside the programs is preferred to the system's.
  fs::create_directories(state.resources_dir / "native" / "bin");
  write_file(state.resources_dir / "native" / "bin" / "curl", "#!/bin/sh\n");
  fs::permissions(state.resources_dir / "native" / "bin" / "curl", fs::perms::owner_all);
  EXPECT_EQ(model_download_command(state, url).value().program,
            (state.resources_dir / "native" / "bin" / "curl").string());

  // Without the settings row the proxy choice is unknown, so no command is built instead of one
  // with a guessed proxy.
  ASSERT_TRUE(exec_batch(state.db, "DROP TABLE model_service_config").ok());
  EXPECT_FALSE(model_download_command(state, url).ok());
}

TEST(ModelDownload, CommandRunsCurlWithTheAddressOnItsInput) {
  // The address travels in curl's configuration, never on its command
  // line; curl refuses the plain-HTTP origin of a local server before any
  // request, which shows the protocol limit is in force.
  TempDir dir;
  AppState state = open_test_library(dir.path());
  CurlConfig transfer;
  transfer.flag("silent").flag("show-error").set("output", (dir / "out").string());
  const std::string hub_url = std::string(MODEL_HUB_ORIGIN) + "org/model.bin";
  auto command = model_download_command(state, hub_url, transfer).value();
  // The same run aimed at a plain-HTTP local address instead of the hub.
  const std::string line = "url = \"" + hub_url + "\"\n";
  // The replacement below cuts by length from the end, so it is right only if the address is the
  // last line.
  ASSERT_TRUE(command.stdin_bytes && command.stdin_bytes->ends_with(line));
  command.stdin_bytes->replace(command.stdin_bytes->size() - line.size(), line.size(),
                               "url = \"http://127.0.0.1:9/org/model.bin\"\n");
  command.capture_stderr = true;
  auto run = run_child(command, std::chrono::seconds(30), 4096);
  ASSERT_TRUE(run.ok());
  // Exit code 1 is what separates this from a failed connection to the local port, for which curl
  // returns 7.
  EXPECT_EQ(run->exit_code, 1);  // CURLE_UNSUPPORTED_PROTOCOL
  EXPECT_FALSE(fs::exists(dir / "out"));
}

}  // namespace
}  // namespace tovi::test
