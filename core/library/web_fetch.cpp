#include "core/library/web_fetch.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/library/media_sniff.h"
#include "core/library/web_drops.h"
#include "core/library/web_media_detect.h"
#include "core/net/curl_request.h"
#include "shared/process.h"
#include "shared/text.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxAddressBytes = 8192;
constexpr auto kResolveWait = std::chrono::seconds(5);
constexpr auto kDownloadDeadline = std::chrono::seconds(22);
// The largest body and the three digits of the status after it.
constexpr size_t kDownloadCap = kWebMediaMaxBytes + 3;

constexpr const char* kHostRefused = "网页图片需使用公开域名，地址中不能包含端口或登录信息";

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!is_ascii_letter(c) && !(c >= '0' && c <= '9') && c != '-') return false;
  }
  return true;
}

// Names that only ever mean this machine or a private network.
bool is_reserved_host(std::string_view host) {
  const std::string lower = ascii_lower(host);
  for (std::string_view name : {"localhost", "local", "internal", "home.arpa"}) {
    if (lower == name) return true;
    if (lower.size() > name.size() && lower.ends_with(name) && lower[lower.size() - name.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Resolution on its own thread

// The one resolution allowed at a time in the whole process.
std::mutex g_resolution_lock;

// What the resolver thread and the waiting request share; whichever ends
// last frees it.
struct Resolution {
  std::string host;
  std::mutex mutex;
  std::condition_variable done;
  std::optional<Result<IpAddress>> answer;
};

void* resolver_thread(void* arg) {
  std::unique_ptr<std::shared_ptr<Resolution>> owned(static_cast<std::shared_ptr<Resolution>*>(arg));
  Resolution& job = **owned;
  pthread_setname_np(pthread_self(), "tovi-media-dns");
  Result<IpAddress> answer = resolve_web_host(job.host);
  {
    std::lock_guard lock(job.mutex);
    job.answer = std::move(answer);
  }
  job.done.notify_all();
  return nullptr;
}

// Runs resolve_web_host on a detached thread and waits at most five
// seconds: a resolver that hangs keeps its thread (and the lock) but never
// the request, and its late answer is dropped.
Result<IpAddress> resolve_with_deadline(const std::string& host) {
  auto job = std::make_shared<Resolution>();
  job->host = host;
  auto* arg = new std::shared_ptr<Resolution>(job);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, resolver_thread, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    return os_error(rc, "无法启动网页图片地址解析");
  }
  std::unique_lock lock(job->mutex);
  if (!job->done.wait_for(lock, kResolveWait, [&] { return job->answer.has_value(); })) {
    return UserError("解析网页图片地址超时", {"5 秒内没有得到解析结果"});
  }
  return std::move(*job->answer);
}

std::string resolve_pin(const std::string& host, const IpAddress& ip) {
  if (ip.v6) return host + ":443:[" + ip_text(ip) + "]";
  return host + ":443:" + ip_text(ip);
}

// The file name the address suggests: its path's last piece, which may be empty.
std::string_view address_name(std::string_view address) {
  address = address.substr(0, address.find_first_of("?#"));
  const size_t slash = address.rfind('/');
  return slash == std::string_view::npos ? address : address.substr(slash + 1);
}

}  // namespace

Result<std::string> web_address_host(std::string_view address) {
  constexpr std::string_view kScheme = "https://";
  if (!address.starts_with(kScheme)) return UserError("网页图片仅支持 HTTPS 地址");
  if (address.size() > kMaxAddressBytes) return UserError("网页图片地址无效");
  for (char ch : address) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x7F || c <= 0x20 || c == '\\') return UserError("网页图片地址无效");
  }
  const std::string_view rest = address.substr(kScheme.size());
  const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.empty() || host.size() > 253 || host.find('.') == std::string_view::npos) return UserError(kHostRefused);
  const std::string_view last = host.substr(host.rfind('.') + 1);
  if (std::none_of(last.begin(), last.end(), is_ascii_letter)) return UserError(kHostRefused);
  for (std::string_view labels = host;;) {
    const size_t dot = labels.find('.');
    if (!valid_label(labels.substr(0, dot))) return UserError(kHostRefused);
    if (dot == std::string_view::npos) break;
    labels.remove_prefix(dot + 1);
  }
  if (is_reserved_host(host)) return UserError("网页图片需使用公开域名");
  return std::string(host);
}

Result<IpAddress> resolve_web_host(const std::string& host) {
  // Never waits: while one resolution hangs, every other fetch fails at
  // once instead of piling up resolver threads. The lock is let go on
  // every way out.
  std::unique_lock lock(g_resolution_lock, std::try_to_lock);
  if (!lock.owns_lock()) return web_host_busy_error();
  return resolve_public_ip(host, 443, "网页图片地址无法解析",
                           UserError("网页图片地址解析到了本机、局域网或其他保留地址"));
}

Result<fs::path> fetch_web_media(const fs::path& library, const fs::path& resources, std::string_view address) {
  auto host = web_address_host(address);
  if (!host) return std::move(host).error();
  auto ip = resolve_with_deadline(*host);
  if (!ip) return std::move(ip).error();
  CurlConfig config;
  config.flag("no-ssl-auto-client-cert").flag("silent").flag("fail").flag("globoff").set("noproxy", "*");
  config.set("proto", "=https").set("max-redirs", 0).set("connect-timeout", 5).set("max-time", 20);
  config.set("max-filesize", 50331648).set("resolve", resolve_pin(*host, *ip)).set("write-out", "%{http_code}");
  config.set("url", address);
  auto command = curl_command(resources, config);
  if (!command) return std::move(command).error();
  auto output = run_with_timeout(*command, kDownloadDeadline, kDownloadCap);
  if (!output) return UserError::wrap("无法读取网页素材，可下载到本机后导入", output.error());
  if (output->size() <= 2 || !output->ends_with("200")) return UserError("网页素材服务未提供直接下载");
  const std::string_view body = std::string_view(*output).substr(0, output->size() - 3);
  return sniff_web_media(library, body, address_name(address), "");
}

}  // namespace tovi
