/*
 * Runs a throwaway web server as a child process for the lifetime of an object. The constructor
 * builds the command line, forks, and reads the child's standard output until a JSON line names
 * the port. Only then are the port and origin filled in, so a failed start leaves them at 0 and
 * empty. Queries go through curl to that origin, and the destructor ends and reaps the child.
 */
#include "tests/support/stand_in_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/test_support.h"

namespace tovi::test {

StandInServer::StandInServer(StandInOptions options) {
  std::vector<std::string> argv = {"node", std::string(TOVI_SOURCE_DIR) + "/" + options.script, "--host", options.host};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  if (!options.routes.empty()) argv.insert(argv.end(), {"--routes", options.routes.string()});
  const bool tls = !options.cert.empty();
  if (tls) argv.insert(argv.end(), {"--tls", options.cert.string(), options.key.string()});
  // Replaces the whole command line, so script, args, routes and the TLS arguments above no longer
  // apply; tls still picks the scheme of the origin.
  if (!options.command.empty()) argv = options.command;
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    // dup2 leaves the copies without close-on-exec, so the program keeps these two while the
    // original pipe ends close at exec.
    dup2(in[0], 0);
    dup2(out[1], 1);
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    execvp(raw[0], raw.data());
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  stdin_fd_ = in[1];
  std::string line;
  pollfd p{out[0], POLLIN, 0};
  // Node loading the SDK takes seconds on a busy machine: two minutes.
  while (line.find('\n') == std::string::npos && poll(&p, 1, 120000) > 0) {
    char buf[256];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  // With exceptions off, unreadable text gives a discarded value that is not an object, so it ends
  // in the failure below.
  const auto parsed = nlohmann::json::parse(line.substr(0, line.find('\n')), nullptr, false);
  if (!parsed.is_object() || !parsed.contains("port")) {
    ADD_FAILURE() << "the stand-in server did not start: " << line;
    return;
  }
  port_ = parsed["port"].get<uint16_t>();
  origin_ = std::string(tls ? "https://" : "http://") + options.host + ":" + std::to_string(port_);
}

StandInServer::~StandInServer() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string StandInServer::get(const std::string& path) const {
  // The certificate of make_test_certificate is self-signed, which curl would otherwise refuse.
  return run_process({"/usr/bin/curl", "--silent", "--insecure", origin_ + path}).out;
}

std::vector<std::string> StandInServer::requested_paths() const {
  const auto parsed = nlohmann::json::parse(get("/__log"), nullptr, false);
  if (!parsed.is_array()) return {};
  return parsed.get<std::vector<std::string>>();
}

std::filesystem::path make_test_certificate(const std::filesystem::path& folder, const std::string& ip) {
  const auto cert = folder / "cert.pem";
  const auto key = folder / "key.pem";
  const auto r =
      run_process({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=" + ip,
                   "-addext", "subjectAltName=IP:" + ip, "-keyout", key.string(), "-out", cert.string()});
  // Only records a failure: the path is returned even when openssl wrote nothing.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return cert;
}

std::unique_ptr<StandInServer> start_model_hub(const std::filesystem::path& root, const std::filesystem::path& ca,
                                               const std::filesystem::path& log) {
  // Empties an earlier log and creates the file before the first request.
  write_file(log, "");
  StandInOptions options;
  options.cert = ca;
  options.key = ca.parent_path() / "key.pem";
  options.command = {"python3",
                     std::string(TOVI_SOURCE_DIR) + "/tests/support/model_hub.py",
                     root.string(),
                     ca.string(),
                     options.key.string(),
                     log.string()};
  return std::make_unique<StandInServer>(options);
}

}  // namespace tovi::test
