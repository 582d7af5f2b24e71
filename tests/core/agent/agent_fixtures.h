// Fixtures of the agent door tests: an in-memory keyring, a free loopback
// port, and a raw HTTP/1.1 client over a real socket to 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/library/fts.h"
#include "core/runtime/db.h"
#include "core/runtime/platform_keyring.h"

namespace tovi::test {

// A keyring that keeps secrets in a map; `fail` makes every call fail as a
// machine without a Secret Service does.
struct MemoryKeyring {
  std::mutex lock;
  std::map<std::string, std::string> secrets;
  bool fail = false;
  CredentialBackend backend;

  MemoryKeyring() {
    backend.read = [this](const std::string& target) -> Result<std::optional<std::string>> {
      std::lock_guard<std::mutex> g(lock);
      if (fail) return UserError("no keyring");
      auto it = secrets.find(target);
      if (it == secrets.end()) return std::optional<std::string>();
      return std::optional<std::string>(it->second);
    };
    backend.write = [this](const std::string& target, std::string_view secret) -> Status {
      std::lock_guard<std::mutex> g(lock);
      if (fail) return UserError("no keyring");
      secrets[target] = std::string(secret);
      return {};
    };
    backend.remove = [this](const std::string& target) -> Status {
      std::lock_guard<std::mutex> g(lock);
      if (fail) return UserError("no keyring");
      secrets.erase(target);
      return {};
    };
    set_credential_store_for_testing(&backend);
  }
  ~MemoryKeyring() { set_credential_store_for_testing(nullptr); }
  MemoryKeyring(const MemoryKeyring&) = delete;
  MemoryKeyring& operator=(const MemoryKeyring&) = delete;
};

// Adds `count` assets named crowd_<n> (every third a video, every fifth of
// type 成片, the later ones newer) in one transaction, so that a search for
// "crowd" lists them all and its text runs to several pieces.
inline void add_crowd(Connection& db, int count) {
  ASSERT_TRUE(exec_batch(db, "BEGIN IMMEDIATE"));
  for (int i = 0; i < count; ++i) {
    auto insert = prepare(db,
                          "INSERT INTO assets(path,name,kind,width,height,size,mtime,added_at,atype) "
                          "VALUES(?,?,?,?,20,?,?,?,?)");
    ASSERT_TRUE(insert);
    const std::string name = "crowd_" + std::to_string(i) + (i % 3 == 0 ? ".mp4" : ".png");
    insert->bind(1, "/crowd/" + name)
        .bind(2, name)
        .bind(3, i % 3 == 0 ? "video" : "image")
        .bind(4, 10 + i)
        .bind(5, 1000 + i)
        .bind(6, int64_t{1704067200000} + i * int64_t{1000})
        .bind(7, i)
        .bind(8, i % 5 == 0 ? "成片" : "");
    ASSERT_TRUE(insert->run());
    ASSERT_TRUE(reindex_asset_fts(db, sqlite3_last_insert_rowid(db.get())));
  }
  ASSERT_TRUE(exec_batch(db, "COMMIT"));
}

// A port that nothing listened on a moment ago (the system picks it).
inline uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A connected socket to 127.0.0.1:port, or -1.
inline int connect_local(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool send_bytes(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

struct HttpAnswer {
  int status = 0;  // 0: the connection closed without an answer
  std::string head;
  std::string body;

  bool has_header(const std::string& line) const { return head.find("\r\n" + line + "\r\n") != std::string::npos; }
  bool mentions(const std::string& text) const { return head.find(text) != std::string::npos; }
};

// Everything the server sends until it closes (at most `timeout_ms` of silence).
inline HttpAnswer read_answer(int fd, int timeout_ms = 20000) {
  std::string raw;
  char buffer[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    raw.append(buffer, static_cast<size_t>(n));
  }
  HttpAnswer answer;
  const size_t end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return answer;
  answer.status = std::stoi(raw.substr(9, 3));
  answer.head = raw.substr(0, end + 2);
  answer.body = raw.substr(end + 4);
  return answer;
}

inline HttpAnswer http_exchange(uint16_t port, const std::string& request) {
  const int fd = connect_local(port);
  if (fd < 0) return {};
  send_bytes(fd, request);
  HttpAnswer answer = read_answer(fd);
  ::close(fd);
  return answer;
}

// A request with the Host header of the listener, extra header lines and a
// Content-Length body when one is given.
inline std::string request_text(const std::string& method, const std::string& target, uint16_t port,
                                const std::vector<std::string>& headers = {}, const std::string* body = nullptr) {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& header : headers) text += header + "\r\n";
  if (body) text += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  text += "\r\n";
  if (body) text += *body;
  return text;
}

}  // namespace tovi::test
