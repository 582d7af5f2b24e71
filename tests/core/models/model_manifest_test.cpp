// Model manifests: their text, and the checks that hold a real folder to
// one (file checks, the quick check with its per-process cache, the full
// hash check, flushing and deleting exactly the listed files).
#include "core/models/model_manifest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "shared/hash.h"
#include "tests/core/models/model_fixtures.h"

namespace tovi::test {
namespace {
namespace fs = std::filesystem;

// Has the form of a SHA-256 digest, 64 lowercase hex digits, but belongs to no file content used
// here. It serves where only the form of an entry matters.
const std::string kDigest(64, 'a');

// The defaults make a valid entry, so a test case spells out only the field it is about.
ModelFileEntry entry(std::string name, uint64_t size = 1, std::string digest = kDigest) {
  return ModelFileEntry{std::move(name), size, std::move(digest)};
}

// For lists known to be valid: value() is taken without looking at the error.
std::string manifest_of(const std::vector<ModelFileEntry>& entries) { return build_model_manifest(entries).value(); }

// Rewrites one byte of a file and puts its write time back, as a change
// that the fingerprint cannot see.
void change_byte_keeping_time(const fs::path& path) {
  struct stat st;
  // The times have to be read before the file is rewritten. A failed ASSERT leaves only this
  // helper, not the calling test, which would go on with the file unchanged.
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  std::string content = read_file(path);
  // Flips the lowest bit of the first byte, so "bravo" becomes "cravo": other content, same size.
  // The file must not be empty.
  content[0] = static_cast<char>(content[0] ^ 1);
  write_file(path, content);
  // utimensat expects the access time first and the write time second.
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Whole seconds with no nanosecond part, so that a fingerprint can be compared with an exact
// number.
void set_write_time(const fs::path& path, long seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(ModelManifest, BuildSortsAndWritesCompactText) {
  EXPECT_EQ(build_model_manifest({}).value(), "[]");
  const std::string d1(64, '1'), d2(64, '2'), d3(64, '3');
  // Names are sorted by byte value, so the capital "A" comes before "a/x", and "b" comes last
  // whatever order the entries were given in.
  EXPECT_EQ(build_model_manifest({entry("b", 3, d1), entry("a/x", 12, d2), entry("A", 5, d3)}).value(),
            "[[\"A\",5,\"" + d3 + "\"],[\"a/x\",12,\"" + d2 + "\"],[\"b\",3,\"" + d1 + "\"]]");
  EXPECT_EQ(build_model_manifest({entry("ab"), entry("a")}).value(),
            "[[\"a\",1,\"" + kDigest + "\"],[\"ab\",1,\"" + kDigest + "\"]]");
  // The largest 64-bit size has to appear digit for digit; a detour through a floating-point
  // number would round it.
  EXPECT_EQ(build_model_manifest({entry("big", UINT64_MAX)}).value(),
            "[[\"big\",18446744073709551615,\"" + kDigest + "\"]]");

  std::vector<ModelFileEntry> many;
  // Names f0 to f127 make 128 entries, the most a manifest may hold. The one added after them is
  // the 129th and is refused.
  for (int i = 0; i < 128; ++i) many.push_back(entry("f" + std::to_string(i)));
  EXPECT_TRUE(build_model_manifest(many).ok());
  many.push_back(entry("f128"));
  EXPECT_EQ(build_model_manifest(many).error().message, "模型清单包含的文件过多");
}

TEST(ModelManifest, BuildRefusesBadAndDuplicateEntries) {
  // The list covers names that differ only in case, empty path parts, backslashes, parts that
  // begin with a dot, a name reserved on Windows even with an extension, an empty name and an
  // overlong one, then a zero size and digests that are upper case, too short or not hex.
  const std::vector<std::vector<ModelFileEntry>> cases = {
      {entry("Model.onnx"), entry("model.onnx")},
      {entry("a//b")},
      {entry("/a")},
      {entry("a/")},
      {entry("a\\b")},
      {entry("../a")},
      {entry("sub/.cfg")},
      {entry("sub/nul.txt")},
      {entry("")},
      {entry(std::string(256, 'a') + "/" + std::string(256, 'b'))},
      {entry("a", 0)},
      {entry("a", 1, std::string(64, 'A'))},
      {entry("a", 1, std::string(63, 'a'))},
      {entry("a", 1, std::string(63, 'a') + "g")},
  };
  for (const auto& entries : cases)
    EXPECT_EQ(build_model_manifest(entries).error().message, "模型清单包含无效或重复的文件条目") << entries[0].name;
  // The name is 128+1+128+1+128+1+125 = 512 characters long and passes, while the long name
  // refused above has 513.
  EXPECT_TRUE(build_model_manifest({entry(std::string(128, 'a') + "/" + std::string(128, 'b') + "/" +
                                          std::string(128, 'c') + "/" + std::string(125, 'd'))})
                  .ok());
}

// Within an entry the name is checked first, then the size, then the digest, and the first problem
// decides the message: `[["a"]]` lacks both size and digest but is reported for its size.
TEST(ModelManifest, ParseTable) {
  const std::string d = "\"" + kDigest + "\"";
  struct Case {
    std::string text;
    const char* error;  // null: parses
  };
  // A size must be written as a plain unsigned integer: 1.0 and 1e2 are refused although their
  // values are whole, and 18446744073709551616 is one more than uint64_t can hold. Zero is a
  // readable size and falls only at the later entry check. Elements after the digest are ignored.
  // An empty list is an error here, although building one gives "[]".
  const std::vector<Case> cases = {
      {"[[\"a\",1," + d + "]]", nullptr},
      {"[[\"a\",1," + d + ",\"extra\",7]]", nullptr},
      {"[]", "模型文件清单为空"},
      {"{}", "模型文件清单无法读取"},
      {"[[\"a\",1," + d + "]] x", "模型文件清单无法读取"},
      {"not json", "模型文件清单无法读取"},
      {"\"[]\"", "模型文件清单无法读取"},
      {"[[\"a\",-1," + d + "]]", "模型文件大小无效"},
      {"[[\"a\",1.0," + d + "]]", "模型文件大小无效"},
      {"[[\"a\",1e2," + d + "]]", "模型文件大小无效"},
      {"[[\"a\",18446744073709551616," + d + "]]", "模型文件大小无效"},
      {"[[\"a\"]]", "模型文件大小无效"},
      {"[[\"a\",\"1\"," + d + "]]", "模型文件大小无效"},
      {"[[1,2," + d + "]]", "模型文件名称无效"},
      {"[\"a\"]", "模型文件名称无效"},
      {"[[]]", "模型文件名称无效"},
      {"[[\"a\",1]]", "模型文件校验值无效"},
      {"[[\"a\",1,null]]", "模型文件校验值无效"},
      {"[[\"a\",0," + d + "]]", "模型清单包含无效或重复的文件条目"},
      {"[[\"A\",1," + d + "],[\"a\",1," + d + "]]", "模型清单包含无效或重复的文件条目"},
      {"[[\"a\",1,\"" + std::string(64, 'F') + "\"]]", "模型清单包含无效或重复的文件条目"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_model_manifest(c.text);
    if (c.error) {
      ASSERT_FALSE(parsed.ok()) << c.text;
      EXPECT_EQ(parsed.error().message, c.error) << c.text;
    } else {
      ASSERT_TRUE(parsed.ok()) << c.text << parsed.error().joined();
    }
  }
  std::string many = "[";
  // Entries f0 to f128 make 129, one over the limit; the comma is left out before the first.
  for (int i = 0; i < 129; ++i) many += (i ? ",[\"f" : "[\"f") + std::to_string(i) + "\",1," + d + "]";
  EXPECT_EQ(parse_model_manifest(many + "]").error().message, "模型清单包含的文件过多");
}

// Building sorts the entries, but parsing does not: "b" stays ahead of "a/x".
TEST(ModelManifest, ParseKeepsTheOrderOfTheText) {
  const std::string d = "\"" + kDigest + "\"";
  auto parsed = parse_model_manifest("[[\"b\",2," + d + "],[\"a/x\",18446744073709551615," + d + "]]").value();
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0].name, "b");
  EXPECT_EQ(parsed[0].size, 2u);
  EXPECT_EQ(parsed[1].name, "a/x");
  EXPECT_EQ(parsed[1].size, UINT64_MAX);
  EXPECT_EQ(parsed[1].sha256, kDigest);
}

TEST(ModelFiles, CheckModelFileRefusesMissingMovedAndLinkedFiles) {
  TempDir dir;
  const fs::path folder = dir / "version";
  const ModelFileEntry model = put_model_file(folder, "onnx/model.onnx", "weights!");
  const fs::path canonical = fs::canonical(folder);
  // The expected path is put together from the folder as the caller spelled it, not from its
  // canonical form.
  EXPECT_EQ(check_model_file(folder, canonical, model).value(), folder / "onnx" / "model.onnx");

  // Size 8 is the true length of "weights!", so nothing but the missing name can be at fault.
  auto missing = check_model_file(folder, canonical, entry("onnx/other.onnx", 8));
  EXPECT_EQ(missing.error().message, "缺少模型文件 onnx/other.onnx");
  EXPECT_FALSE(missing.error().causes.empty());
  EXPECT_EQ(check_model_file(folder, canonical, entry("onnx/model.onnx", 9)).error().message,
            "模型文件位置或大小不匹配：onnx/model.onnx");
  // Here the name leads to a directory, which is refused like a file of the wrong size.
  EXPECT_EQ(check_model_file(folder, canonical, entry("onnx", 8)).error().message, "模型文件位置或大小不匹配：onnx");

  // A link to a file of the same size, beside or outside the folder.
  write_file(dir / "outside.onnx", "weights!");
  fs::rename(folder / "onnx" / "model.onnx", folder / "onnx" / "real.onnx");
  fs::create_symlink(folder / "onnx" / "real.onnx", folder / "onnx" / "model.onnx");
  EXPECT_EQ(check_model_file(folder, canonical, model).error().message, "模型文件位置或大小不匹配：onnx/model.onnx");
  // The link leads to the very bytes the manifest describes, so a hash would match. The quick
  // check must refuse it by its place, as the plain file check does.
  EXPECT_EQ(quick_verify_model_files(folder, manifest_of({model})).error().message,
            "模型文件位置或大小不匹配：onnx/model.onnx");

  // A folder on the way that leads out of the version folder.
  fs::remove_all(folder / "onnx");
  fs::create_directories(dir / "elsewhere");
  write_file(dir / "elsewhere" / "model.onnx", "weights!");
  // The file at the end of the path is a regular one of the right size, but it resolves to a place
  // outside the canonical folder.
  fs::create_directory_symlink(dir / "elsewhere", folder / "onnx");
  EXPECT_EQ(check_model_file(folder, canonical, model).error().message, "模型文件位置或大小不匹配：onnx/model.onnx");
}

TEST(ModelFiles, FolderMustBeAPlainDirectory) {
  TempDir dir;
  const ModelFileEntry model = put_model_file(dir / "real", "m.bin", "x");
  fs::create_directory_symlink(dir / "real", dir / "link");
  const std::string manifest = manifest_of({model});
  // The files behind the link are the right ones; it is the link in place of the folder that is
  // refused.
  EXPECT_EQ(verify_model_file_hashes(dir / "link", manifest).error().message, "模型目录必须是普通目录");
  EXPECT_EQ(quick_verify_model_files(dir / "missing", manifest).error().message, "模型目录不存在");
  // "[]" is what the row of an open job holds. It is an error here, so a flush of nothing cannot
  // pass for success.
  EXPECT_EQ(persist_model_files(dir / "real", "[]").error().message, "模型文件清单为空");
}

TEST(ModelFiles, FullCheckComparesEveryDigest) {
  TempDir dir;
  const fs::path folder = dir / "v";
  const ModelFileEntry a = put_model_file(folder, "a.bin", "alpha");
  ModelFileEntry b = put_model_file(folder, "sub/b.bin", "bravo");
  EXPECT_TRUE(verify_model_file_hashes(folder, manifest_of({a, b})).ok());
  // The listed digest is changed and not the file, so the size still fits and only the hash
  // differs. The message names the second file, which shows that the check goes on after the first
  // one matches.
  b.sha256 = sha256_hex("other");
  EXPECT_EQ(verify_model_file_hashes(folder, manifest_of({a, b})).error().message,
            "模型文件 SHA-256 校验失败：sub/b.bin");
}

TEST(ModelFiles, QuickCheckHashesOnlyWhenTheFingerprintChanges) {
  TempDir dir;
  const fs::path folder = dir / "v";
  const ModelFileEntry a = put_model_file(folder, "a.bin", "alpha");
  const ModelFileEntry b = put_model_file(folder, "onnx/b.bin", "bravo");
  const std::string manifest = manifest_of({a, b});
  // A fixed write time, so the fingerprint below can be foretold.
  set_write_time(folder / "onnx" / "b.bin", 1000);

  auto before = model_files_fingerprint(folder, manifest).value();
  // The fingerprint has one number per file, in manifest order, so index 1 is onnx/b.bin. Its
  // write time of 1000 seconds is given in nanoseconds, 1000 * 1000000000.
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before[1], int64_t{1000} * 1000000000);
  // The first check of this folder hashes the files and remembers the result together with the
  // fingerprint.
  ASSERT_TRUE(quick_verify_model_files(folder, manifest).ok());

  // Same place, size and write time: trusted without hashing.
  change_byte_keeping_time(folder / "onnx" / "b.bin");
  EXPECT_TRUE(quick_verify_model_files(folder, manifest).ok());
  EXPECT_EQ(model_files_fingerprint(folder, manifest).value(), before);
  // The same folder under another spelling is a key of its own.
  EXPECT_EQ(quick_verify_model_files(dir / "v" / ".", manifest).error().message,
            "模型文件 SHA-256 校验失败：onnx/b.bin");

  // A new write time forces the full check, which finds the change.
  set_write_time(folder / "onnx" / "b.bin", 2000);
  EXPECT_EQ(quick_verify_model_files(folder, manifest).error().message, "模型文件 SHA-256 校验失败：onnx/b.bin");

  // A missing or resized file fails at once, cache or not.
  const ModelFileEntry c = put_model_file(dir / "w", "c.bin", "charlie");
  // This success puts the folder in the cache, so the two failures below show that place and size
  // are checked even for a remembered folder.
  ASSERT_TRUE(quick_verify_model_files(dir / "w", manifest_of({c})).ok());
  write_file(dir / "w" / "c.bin", "charlie2");
  EXPECT_EQ(quick_verify_model_files(dir / "w", manifest_of({c})).error().message, "模型文件位置或大小不匹配：c.bin");
  fs::remove(dir / "w" / "c.bin");
  EXPECT_EQ(quick_verify_model_files(dir / "w", manifest_of({c})).error().message, "缺少模型文件 c.bin");
}

TEST(ModelFiles, CacheHoldsAtMost32FoldersAndEmptiesWhole) {
  // The checks run in a new process, whose cache starts empty.
  TempDir dir;
  std::vector<std::string> requests;
  // One folder more than the cache holds.
  for (int i = 0; i < 33; ++i) {
    const fs::path folder = dir / std::to_string(i);
    const ModelFileEntry file = put_model_file(folder, "m.bin", "model " + std::to_string(i));
    // The manifest lies beside the folder, as "0.manifest" next to "0", where the checker looks
    // for it.
    write_file(folder.string() + ".manifest", manifest_of({file}));
    requests.push_back(folder.string());
  }
  Holder checker({"verify", "-", "-"});
  // Folders 0 to 31 fill the cache. Folder 32 finds it full, so the whole cache is emptied and
  // this folder becomes its only entry.
  for (const std::string& folder : requests) {
    checker.send_line(folder);
    ASSERT_EQ(checker.line(), "ok");
  }
  // From here on the answer tells whether a folder is cached: "ok" means it was trusted by its
  // fingerprint, an error means it was hashed again.
  for (const std::string& folder : requests) change_byte_keeping_time(fs::path(folder) / "m.bin");
  // Only the 33rd folder is still trusted without hashing.
  for (size_t i = 0; i < requests.size(); ++i) {
    checker.send_line(requests[i]);
    // The last "ok" also shows that failed checks are not remembered. If the 32 failures before it
    // had taken places, the cache would have filled up again and been emptied, and folder 32 would
    // fail too.
    EXPECT_EQ(checker.line(), i == 32 ? "ok" : "error 模型文件 SHA-256 校验失败：m.bin") << i;
  }
}

TEST(ModelFiles, PersistFlushesListedFiles) {
  TempDir dir;
  const ModelFileEntry a = put_model_file(dir / "v", "a/b.bin", "data");
  EXPECT_TRUE(persist_model_files(dir / "v", manifest_of({a})).ok());
  // A listed file that is missing is an error here, whereas remove_manifest_files takes it as
  // already done.
  EXPECT_EQ(persist_model_files(dir / "v", manifest_of({entry("a/c.bin", 4)})).error().message, "缺少模型文件 a/c.bin");
}

TEST(ModelFiles, RemoveDeletesOnlyListedFilesAndEmptiedFolders) {
  TempDir dir;
  const fs::path folder = dir / "v";
  const ModelFileEntry a = put_model_file(folder, "a.bin", "alpha");
  const ModelFileEntry b = put_model_file(folder, "onnx/deep/b.bin", "bravo");
  const ModelFileEntry c = put_model_file(folder, "keep/c.bin", "charlie");
  // Not in the manifest, so it has to survive, and with it the folder that holds it.
  write_file(folder / "keep" / "notes.txt", "mine");
  // Taken while the folder is sure to exist, since fs::canonical throws for a missing path.
  const fs::path canonical = fs::canonical(folder);
  ASSERT_TRUE(remove_manifest_files(folder, canonical, manifest_of({a, b, c})).ok());
  // "onnx" went together with its emptied subfolder "deep", while "keep" still holds an unlisted
  // file.
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"keep"});
  EXPECT_EQ(names_in(folder / "keep"), std::vector<std::string>{"notes.txt"});

  // Done again, nothing listed exists: success, and the folder stays.
  ASSERT_TRUE(remove_manifest_files(folder, canonical, manifest_of({a, b, c})).ok());
  EXPECT_TRUE(fs::exists(folder / "keep" / "notes.txt"));

  // Everything listed: the folder itself goes too.
  const fs::path other = dir / "w";
  const ModelFileEntry d = put_model_file(other, "x/d.bin", "delta");
  ASSERT_TRUE(remove_manifest_files(other, fs::canonical(other), manifest_of({d})).ok());
  EXPECT_FALSE(fs::exists(other));
  EXPECT_EQ(remove_manifest_files(folder, canonical, "[]").error().message, "模型文件清单为空");
}

// Both cases put something else where a listed file was. The removal must refuse them, since going
// on could delete files that do not belong to the version folder.
TEST(ModelFiles, RemoveRefusesFilesThatMoved) {
  TempDir dir;
  const fs::path folder = dir / "v";
  const ModelFileEntry a = put_model_file(folder, "a.bin", "alpha");
  const ModelFileEntry b = put_model_file(folder, "sub/b.bin", "bravo");
  write_file(dir / "precious.bin", "alpha");
  fs::remove(folder / "a.bin");
  // The target has the same content as the listed file, so only the link itself shows that the
  // place has changed.
  fs::create_symlink(dir / "precious.bin", folder / "a.bin");
  EXPECT_EQ(remove_manifest_files(folder, fs::canonical(folder), manifest_of({a})).error().message,
            "模型删除文件位置已变化");
  // A folder on the way that leads elsewhere.
  fs::create_directories(dir / "elsewhere");
  write_file(dir / "elsewhere" / "b.bin", "bravo");
  fs::remove_all(folder / "sub");
  // Deleting sub/b.bin through this link would delete the file in "elsewhere".
  fs::create_directory_symlink(dir / "elsewhere", folder / "sub");
  EXPECT_EQ(remove_manifest_files(folder, fs::canonical(folder), manifest_of({b})).error().message,
            "模型删除文件位置已变化");
  // The error alone is not enough: the files the links lead to must still be there.
  EXPECT_TRUE(fs::exists(dir / "precious.bin"));
  EXPECT_TRUE(fs::exists(dir / "elsewhere" / "b.bin"));
}

}  // namespace
}  // namespace tovi::test
