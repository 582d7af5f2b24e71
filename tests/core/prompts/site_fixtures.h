// A small copy of the public prompt site written into a folder per test
// (served by site_stand_in.mjs): both index pages, a bundle with prompts,
// an address list, the prompt API, and one library data folder whose
// manifest names its shards, each shard's base file and localized twin
// carrying the shard's name so that a wrong pairing shows.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "shared/json.h"
#include "tests/support/stand_in_server.h"
#include "tests/support/test_support.h"

namespace tovi::test {

inline constexpr const char* kLibraryData = "/tovi-v3/assets/library-data";

inline std::string shard_name(int i) { return (i < 10 ? "n0" : "n") + std::to_string(i); }

struct SiteLayout {
  int shards = 50;                       // named in the manifest
  std::set<int> missing_base = {7, 33};  // base files that answer 404
};

inline void write_site(const std::filesystem::path& root, const SiteLayout& layout = {}) {
  namespace fs = std::filesystem;
  const fs::path data = root / "tovi-v3" / "assets" / "library-data";
  fs::create_directories(data);
  fs::create_directories(root / "static");
  fs::create_directories(root / "games-data");
  fs::create_directories(root / "api");
  write_file(root / "cinematique.html", R"(<html data-tovi-static-base="/tovi-v3/"><body>
<article><img src="/tovi-v3/img/card.webp"><h2>文章<b>卡片</b></h2></article>
<script src="/static/vendor.js"></script>
<script type="application/json">{"items":[{"title":"页面内嵌","zhPrompt":"页面里嵌入的提示词文本"}]}</script>
</body></html>)");
  write_file(root / "games.html", R"(<html><body><a href="/games-data/library-json-addresses.json">list</a>
<script src="/static/vendor.js"></script><script src="/static/games-runtime.js"></script></body></html>)");
  write_file(root / "static" / "vendor.js", "console.log('nothing here');");
  write_file(root / "static" / "games-runtime.js",
             R"(const a = JSON.parse("[{\"title\":\"解析游戏\",\"zhPrompt\":\"JSON.parse 里的游戏提示词\"}]");
var g = [{id:'g1', title:'游戏·关卡', zhPrompt:'单引号里的 "游戏" 提示词'}];)");
  write_file(root / "games-data" / "library-json-addresses.json", R"({"urls":["/games-data/extra.json"]})");
  write_file(root / "games-data" / "extra.json",
             R"({"items":[{"title":"额外文件","prompt":"地址列表里的 JSON 文件"}]})");
  write_file(root / "api" / "prompt-collections",
             R"({"items":[{"title":"接口条目","prompt":"来自接口的提示词内容"}]})");

  Json manifest = {{"locales", {{"zh", {{"categories", {{"portrait", "人像摄影"}}}}}}},
                   {"files", Json::array({std::string(kLibraryData) + "/listed.json"})}};
  Json shards = Json::array();
  for (int i = 0; i < layout.shards; ++i) shards.push_back({{"shard", shard_name(i)}});
  manifest["shards"] = shards;
  write_file(data / "manifest.json", manifest.dump());
  write_file(data / "index.json", R"({"entries":[{"id":"n01-0","usage":"索引用途"}]})");
  write_file(data / "images.json", R"({"cards":{"n02-0":"img/n02.webp"}})");
  write_file(data / "listed.json", R"([{"title":"文章卡片","prompt":"清单列出的 JSON 文件"}])");
  for (int i = 0; i < layout.shards; ++i) {
    const std::string name = shard_name(i);
    if (!layout.missing_base.contains(i))
      write_file(data / ("base-" + name + ".json"),
                 Json::array({{{"id", name + "-0"}, {"title", "分片 " + name}, {"category", "portrait"}}}).dump());
    write_file(data / ("zh-" + name + ".json"),
               Json::array({{{"id", name + "-0"}, {"zhPrompt", "分片 " + name + " 的提示词正文"}}}).dump());
  }
}

// The site's server: the folder's files on 127.0.0.1, or over HTTPS.
inline StandInOptions site_options(const std::filesystem::path& root, StandInOptions options = {}) {
  options.script = "tests/core/prompts/site_stand_in.mjs";
  options.args = {"--root", root.string()};
  return options;
}
inline StandInServer site_server(const std::filesystem::path& root, StandInOptions options = {}) {
  return StandInServer(site_options(root, std::move(options)));
}

// A curl under <resources>/native/bin that notes each run's arguments (one
// run a line) in "runs" beside itself and hands over to the system's curl.
inline std::filesystem::path write_counting_curl(const std::filesystem::path& resources) {
  const std::filesystem::path bin = resources / "native" / "bin";
  std::filesystem::create_directories(bin);
  // One line per run: its arguments, then the options of the configuration
  // it read on standard input as "--name value" (addresses, outputs and
  // headers left out), which it passes on to the real curl.
  write_file(bin / "curl",
             "#!/bin/sh\nconfig=$(cat)\nline=$(printf '%s ' \"$@\" | tr '\\n' ' ')\n"
             "opts=$(printf '%s\\n' \"$config\" | grep -v -e '^url = ' -e '^output = ' -e '^header = ' "
             "-e '^request = ' | sed -e 's/^\\([a-z-]*\\) = \"\\(.*\\)\"$/--\\1 \\2/' -e 's/^\\([a-z-]*\\)$/--\\1/' "
             "| tr '\\n' ' ')\n"
             "printf '%s\\n' \"$line$opts\" >> \"$(dirname \"$0\")/runs\"\n"
             "printf '%s\\n' \"$config\" | exec /usr/bin/curl \"$@\"\n");
  ::chmod((bin / "curl").c_str(), 0755);
  return bin / "runs";
}

// The arguments of each run the counting curl noted.
inline std::vector<std::string> curl_runs(const std::filesystem::path& runs) {
  std::vector<std::string> lines;
  if (!std::filesystem::exists(runs)) return lines;
  std::istringstream in(read_file(runs));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Batch downloads write files; every other run writes out its status.
inline size_t batch_runs(const std::filesystem::path& runs) {
  size_t n = 0;
  for (const std::string& line : curl_runs(runs)) n += line.find("--write-out") == std::string::npos;
  return n;
}

}  // namespace tovi::test
