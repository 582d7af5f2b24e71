// Fixtures of the model store tests: a second process that takes a model
// lock, a memory lease or a store claim through the core library and holds
// it until its input closes (or it is killed), model folders built from
// small files with their manifest entries, and a library with its store in
// which versions are installed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/models/model_install.h"
#include "core/models/model_manifest.h"
#include "shared/hash.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace tovi::test {

class Holder {
 public:
  explicit Holder(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> argv_text{TOVI_MODEL_LOCK_HOLDER};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_fd_ = in[1];
    out_fd_ = out[0];
  }
  ~Holder() { release(); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  // The holder's report ("locked", "busy", "leased <name>", "claimed",
  // "error <message>"); empty when it said nothing within two minutes.
  std::string line() {
    std::string text;
    for (;;) {
      pollfd p{out_fd_, POLLIN, 0};
      if (::poll(&p, 1, 120000) <= 0) return text;
      char c;
      if (::read(out_fd_, &c, 1) != 1 || c == '\n') return text;
      text.push_back(c);
    }
  }

  void send_line(const std::string& text) {
    const std::string line = text + "\n";
    ASSERT_EQ(::write(in_fd_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  // Closes its input and waits: the holder lets go and exits.
  void release() {
    if (in_fd_ >= 0) ::close(in_fd_);
    in_fd_ = -1;
    wait();
  }

  // Ends it at once, as a crash would: nothing of it runs any more.
  void kill_hard() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    wait();
    if (in_fd_ >= 0) ::close(in_fd_);
    in_fd_ = -1;
  }

 private:
  void wait() {
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    out_fd_ = -1;
  }

  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
};

// Writes `content` under `folder` at `name` (folders made) and returns the
// manifest entry that describes it.
inline ModelFileEntry put_model_file(const std::filesystem::path& folder, const std::string& name,
                                     const std::string& content) {
  const std::filesystem::path path = folder / name;
  std::filesystem::create_directories(path.parent_path());
  write_file(path, content);
  return ModelFileEntry{name, content.size(), sha256_hex(content)};
}

inline const ModelRuntimeCheck kRuntimeRuns = [](const std::filesystem::path&) -> Status { return {}; };

// A library with its store, and models made of two small files.
struct StoreLibrary {
  TempDir dir;
  AppState state = open_test_library(dir / "lib");
  std::filesystem::path root = model_store_root(state);
  ModelStore store = open_model_store(state.db, root).value();

  ~StoreLibrary() { set_model_store_step_hook_for_testing({}); }

  // Entries of a model whose weights file carries `content`.
  static std::vector<ModelFileEntry> entries(const std::string& content) {
    return {{"model.onnx", content.size(), sha256_hex(content)}, {"cfg/config.json", 2, sha256_hex("{}")}};
  }
  static void place(const std::filesystem::path& staging, const std::string& content) {
    put_model_file(staging, "model.onnx", content);
    put_model_file(staging, "cfg/config.json", "{}");
  }

  // Begins, stages and publishes one version; returns the active folder.
  std::filesystem::path install(const std::string& model, const std::string& revision, const std::string& content,
                                const ModelRuntimeCheck& check = kRuntimeRuns) {
    auto guard = begin_model_install(store, model, revision, entries(content));
    EXPECT_TRUE(guard.ok()) << guard.error().joined();
    if (!guard) return {};
    place(guard->staging, content);
    auto published = publish_model_version(std::move(*guard), std::nullopt, check);
    EXPECT_TRUE(published.ok()) << published.error().joined();
    return published.ok() ? *published : std::filesystem::path();
  }

  ModelInstallJob job(const std::string& model) { return load_install_job(state.db, model).value().value(); }
  ModelSelection selection(const std::string& model) { return load_model_selection(state.db, model).value().value(); }
  int64_t count(const std::string& sql) { return query_count(state.db, sql).value(); }
};

}  // namespace tovi::test
