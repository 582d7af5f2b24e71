// The ZIP directory reader: the end record search, the central directory's
// entries, local headers, and archives damaged in each of those places.
#include "core/media/formats/zip_directory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/zip_writer.h"

namespace tovi {
namespace {

// Low byte first, as ZIP stores its numbers: 3 becomes 03 00.
std::string le16(uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }

// Lists the entry names read before the walk ends and hands back why it ended. When no end record
// is found, the list is empty and stop keeps the caller's value.
std::vector<std::string> names(const std::string& zip, WalkStop& stop) {
  std::vector<std::string> out;
  const auto end = find_zip_end(zip);
  if (!end) return out;
  ZipDirectoryWalk walk = walk_zip_directory(zip, *end);
  while (const auto entry = walk.next()) out.emplace_back(entry->name);
  stop = walk.stop;
  return out;
}

TEST(ZipDirectory, ReadsEntriesAndTheirLocalHeaders) {
  // The first entry is stored, so its bytes can be compared directly in the archive and both its
  // sizes are 5. The second keeps the writer's default and is expected as method 8, deflate.
  const std::string zip = test::make_zip(
      {{.name = "a.txt", .data = "alpha", .deflate = false}, {.name = "dir/b.txt", .data = std::string(100, 'b')}},
      {.comment = "a comment"});
  const auto end = find_zip_end(zip);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->entries, 2);
  EXPECT_EQ(end->comment_length, 9);
  // The fixed part of an end record is 22 bytes, and the 9-byte comment after it must reach
  // exactly to the end of the archive.
  EXPECT_EQ(end->offset + 22 + 9, zip.size());
  ZipDirectoryWalk walk = walk_zip_directory(zip, *end);
  const auto first = walk.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->name, "a.txt");
  EXPECT_EQ(first->method, 0);
  EXPECT_EQ(first->size, 5u);
  EXPECT_EQ(first->compressed_size, 5u);
  WalkStop why = WalkStop::kNone;
  // The central entry gives the place of the local header. The data offset has to come from that
  // header, since its own name and extra field lengths decide where the data starts.
  const auto local = read_zip_local_header(zip, first->local_offset, why);
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->method, 0);
  EXPECT_EQ(zip.substr(local->data_offset, 5), "alpha");
  const auto second = walk.next();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->name, "dir/b.txt");
  EXPECT_EQ(second->method, 8);
  EXPECT_EQ(second->size, 100u);
  EXPECT_FALSE(walk.next().has_value());
  // An empty result from next() does not tell a finished walk from a broken one; stop does.
  // Reaching walk.end shows that the entries filled the directory exactly.
  EXPECT_EQ(walk.stop, WalkStop::kEnd);
  EXPECT_EQ(walk.at, walk.end);
}

TEST(ZipDirectory, FindsOnlyAnEndRecordThatEndsTheBytes) {
  const std::string zip = test::make_zip({{.name = "a", .data = "x"}});
  EXPECT_TRUE(find_zip_end(zip).has_value());
  EXPECT_FALSE(find_zip_end(zip + "trailing").has_value());
  EXPECT_FALSE(find_zip_end(zip.substr(0, zip.size() - 1)).has_value());
  EXPECT_FALSE(find_zip_end("").has_value());
  // Longer than an end record with the largest possible comment, 22 + 65535 = 65557 bytes.
  EXPECT_FALSE(find_zip_end(std::string(100000, '\0')).has_value());
  // A fake record inside the comment does not end the bytes and is passed over.
  const std::string fake = "PK\x05\x06" + std::string(18, '\0');
  // The fake is a complete 22-byte record whose comment length is 0, so it claims to end where
  // "zz" still follows. The real record is recognised by its comment length of 24.
  const std::string with_fake = test::make_zip({{.name = "a", .data = "x"}}, {.comment = fake + "zz"});
  const auto end = find_zip_end(with_fake);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->comment_length, fake.size() + 2);
}

TEST(ZipDirectory, StopsOnDamagedDirectories) {
  const std::string zip = test::make_zip({{.name = "a.txt", .data = "alpha"}, {.name = "b.txt", .data = "beta"}});
  const auto end = find_zip_end(zip);
  ASSERT_TRUE(end.has_value());
  const size_t directory = end->directory_offset;

  std::string bad_signature = zip;
  bad_signature[directory] = 'Q';
  std::string claims_three = zip;
  // Bytes 8 to 11 of the end record hold two entry counts, for this disk and in total. Both become
  // 3 so that they agree, while the directory still holds two entries.
  claims_three.replace(end->offset + 8, 4, le16(3) + le16(3));
  std::string long_name = zip;
  // Byte 28 of a central header starts the name length. A name of 65535 bytes reaches far beyond
  // this directory, and replacing two bytes with two leaves the other offsets valid.
  long_name.replace(directory + 28, 2, le16(0xFFFF));

  struct Case {
    const char* name;
    std::string bytes;
    size_t entries;
    WalkStop stop;
  };
  const Case cases[] = {
      {"no signature", bad_signature, 0, WalkStop::kMalformed},
      {"more entries than the directory holds", claims_three, 2, WalkStop::kMalformed},
      {"a name past the directory", long_name, 0, WalkStop::kOverrun},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No case expects kNone, so an archive whose end record was not found would fail the check
    // below.
    WalkStop stop = WalkStop::kNone;
    EXPECT_EQ(names(c.bytes, stop).size(), c.entries);
    EXPECT_EQ(stop, c.stop);
  }

  // A central header whose fixed part runs past the bytes.
  ZipEnd cut{};
  // Built by hand to reach the walk without an end record search. It promises one 46-byte header,
  // but the buffer holds 24 bytes; the signature is good, so the length is what stops the walk.
  cut.entries = 1;
  cut.directory_offset = 0;
  cut.directory_size = 46;
  const std::string cut_header = "PK\x01\x02" + std::string(20, '\0');
  ZipDirectoryWalk walk = walk_zip_directory(cut_header, cut);
  EXPECT_FALSE(walk.next().has_value());
  EXPECT_EQ(walk.stop, WalkStop::kTruncated);
}

TEST(ZipDirectory, LocalHeadersMustBeThereWhole) {
  WalkStop why = WalkStop::kNone;
  // The signature is right but 14 of the 30 fixed bytes are there, hence kTruncated. The next
  // input is long enough and lacks the signature, hence kMalformed.
  EXPECT_FALSE(read_zip_local_header("PK\x03\x04" + std::string(10, '\0'), 0, why).has_value());
  EXPECT_EQ(why, WalkStop::kTruncated);
  EXPECT_FALSE(read_zip_local_header(std::string(40, '\0'), 0, why).has_value());
  EXPECT_EQ(why, WalkStop::kMalformed);
  // An offset so close to the maximum that adding just 4 wraps round to 1, which would look like a
  // position inside the buffer.
  EXPECT_FALSE(read_zip_local_header("PK\x03\x04", UINT64_MAX - 2, why).has_value());
  EXPECT_EQ(why, WalkStop::kMalformed);
  // The fixed part adds up to 4 + 2 + 2 + 2 + 16 + 2 + 2 = 30 bytes, ending with a name length of
  // 3 and an extra length of 2. "abcde" fills those five, so the data offset 35 equals the
  // buffer's size and is still accepted.
  const std::string header = "PK\x03\x04" + le16(20) + le16(0) + le16(8) + std::string(16, '\0') + le16(3) + le16(2);
  const auto local = read_zip_local_header(header + "abcde", 0, why);
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->method, 8);
  EXPECT_EQ(local->data_offset, 30u + 3 + 2);
}

}  // namespace
}  // namespace tovi
