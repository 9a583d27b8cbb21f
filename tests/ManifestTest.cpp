// The manifest of a set of files: its bytes both ways, and the rules every path must keep
// before anything of the set is written.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "protocol/Manifest.h"

namespace {

using kv::EntryKind;
using kv::Manifest;
using kv::ManifestEntry;

// The long number needs a full 64-bit integer: a double cannot hold it exactly, so a narrowed
// value would not compare equal after reading back.
ManifestEntry File(std::string path, uint64_t size = 1) {
    return {EntryKind::File, std::move(path), size, 1'700'000'000'123'456'789u, 0644};
}
// The size is 0 because the reader refuses a folder that has one.
ManifestEntry Folder(std::string path) {
    return {EntryKind::Folder, std::move(path), 0, 1'600'000'000'000'000'001u, 0755};
}

}  // namespace

TEST(Manifest, ReadsBackWhatWasWrittenWithItsCounts) {
    // The three sizes, 5600000000, 0 and UINT64_MAX - 5600000000, add up to exactly UINT64_MAX,
    // the largest total that does not overflow. The paths carry a space, UTF-8 bytes and a
    // newline, which must come back unchanged.
    const Manifest written = kv::MakeManifest({
        Folder("photos"),
        Folder("photos/empty"),
        File("photos/a b/\xC3\xA9t\xC3\xA9.jpg", 5'600'000'000u),
        File("photos/nl\nx", 0),
        {EntryKind::File, "photos/setuid", UINT64_MAX - 5'600'000'000u, 0, 04755},
    });
    // Folders are not counted.
    EXPECT_EQ(written.nFiles, 3u);
    EXPECT_EQ(written.nBytes, UINT64_MAX);
    const auto read = kv::ReadManifest(kv::WriteManifest(written));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, written);
    // A manifest without entries is valid and also survives the way out and back.
    EXPECT_EQ(kv::ReadManifest(kv::WriteManifest(kv::MakeManifest({}))), kv::MakeManifest({}));
}

TEST(Manifest, BytesThatAreNotAWholeManifestAreRefused) {
    const std::vector<uint8_t> good =
        kv::WriteManifest(kv::MakeManifest({Folder("d"), File("d/f", 7)}));
    // Every cut short, and one byte more.
    for (size_t n = 0; n < good.size(); ++n)
        EXPECT_FALSE(kv::ReadManifest(std::span(good).first(n))) << n;
    std::vector<uint8_t> longer = good;
    longer.push_back(0);
    EXPECT_FALSE(kv::ReadManifest(longer));

    // Offsets: magic 0, count 4; the first entry at 8 (kind, length 9, mode 11, size 13).
    struct Case {
        const char* what;
        size_t offset;
        std::vector<uint8_t> bytes;
    };
    // Each case overwrites only the bytes given, at the offset given. "count one short" sets the
    // low byte of the count from 2 to 1, which leaves the second entry as surplus bytes. The mode
    // bytes 00 10 are 0x1000, one bit above the highest that 04755 in the test before needs.
    const Case cases[] = {
        {"magic", 0, {'K', 'V', 'M', '2'}}, {"count past the bytes", 4, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"count one short", 4, {1}},        {"unknown kind", 8, {2}},
        {"folder with a size", 13, {1}},    {"mode beyond the permission bits", 11, {0x00, 0x10}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bad = good;
        std::copy(c.bytes.begin(), c.bytes.end(), bad.begin() + static_cast<long>(c.offset));
        EXPECT_FALSE(kv::ReadManifest(bad)) << c.what;
    }
    // Sizes that add up past 2^64 have no total to check free space with.
    Manifest over = kv::MakeManifest({File("a", UINT64_MAX), File("b", 1)});
    EXPECT_FALSE(kv::ReadManifest(kv::WriteManifest(over)));
}

TEST(Manifest, EveryPathStaysInsideTheChosenFolderAsAFileOfItsOwn) {
    const kv::NameRules plain{};
    // The first value is the longest component in bytes, the second whether names differing only
    // in letter case count as one.
    const kv::NameRules folding{255, true};
    const kv::NameRules short8{8, false};
    const std::string name255(255, 'n');
    std::string deep = "a";  // as deep as a path of the manifest can go
    while (deep.size() + 2 <= UINT16_MAX) deep += "/a";
    struct Case {
        std::vector<ManifestEntry> entries;
        kv::NameRules rules;
        std::optional<std::string> bad;  // the entry named, and why
    };
    // Entries are checked in order, and a parent folder counts as present even when no entry lists
    // it: "D/x" is enough to make "d/y" clash over "D" when case is folded. Where two entries
    // conflict, the later one is named. Control bytes appear escaped in the message, so that "a\r"
    // and "a\n" can be told apart when read.
    const Case cases[] = {
        {{Folder("d"), Folder("d/empty"), File("d/f"), File("d/.hidden"), File("d/...")},
         plain,
         std::nullopt},
        {{File("d/f"), Folder("d")}, plain, std::nullopt},  // a folder named after its contents
        {{File("x/y/a"), File("x/y/b"), File("x/c")}, plain, std::nullopt},
        {{File("a"), File("A")}, plain, std::nullopt},
        {{File(name255)}, plain, std::nullopt},
        {{File(deep), File(deep + "x")}, plain, std::nullopt},
        {{File("/etc/passwd")}, plain, "\"/etc/passwd\" is not a relative path"},
        {{File("d/../../x")}, plain, "\"d/../../x\" has a \"..\" component"},
        {{File("..")}, plain, "\"..\" has a \"..\" component"},
        {{File("./x")}, plain, "\"./x\" has a \".\" component"},
        {{File("")}, plain, "\"\" has an empty component"},
        {{File("d//f")}, plain, "\"d//f\" has an empty component"},
        {{Folder("d/")}, plain, "\"d/\" has an empty component"},
        {{File(name255 + "n")},
         plain,
         "\"" + name255 + "n\" has a component longer than 255 bytes"},
        {{File("123456789/x")}, short8, "\"123456789/x\" has a component longer than 8 bytes"},
        {{File("Photo.JPG"), File("photo.jpg")},
         folding,
         "\"photo.jpg\" cannot be told apart from \"Photo.JPG\" here"},
        {{File("D/x"), File("d/y")}, folding, "\"d/y\" cannot be told apart from \"D\" here"},
        // Control bytes become '_', as in a single name, so these two would be one file.
        {{File("a\n"), File("a\r")}, plain, "\"a\\x0D\" cannot be told apart from \"a\\x0A\" here"},
        {{File("a_"), File("a\x7F")}, plain, "\"a\\x7F\" cannot be told apart from \"a_\" here"},
        {{File("f"), File("f")}, plain, "\"f\" is listed twice"},
        {{Folder("d"), Folder("d")}, plain, "\"d\" is listed twice"},
        {{File("f"), File("f/g")}, plain, "\"f/g\" lies under \"f\", which is a file"},
        {{File("f"), Folder("f/g/h")}, plain, "\"f/g/h\" lies under \"f\", which is a file"},
        {{File("f/g"), File("f")}, plain, "\"f\" is both a file and a folder"},
        {{Folder("f"), File("f")}, plain, "\"f\" is both a file and a folder"},
        // The first bad entry is the one named.
        {{File("ok"), File("x/./y"), File("/z")}, plain, "\"x/./y\" has a \".\" component"},
    };
    for (const Case& c : cases) {
        // No value means that every entry may be written; otherwise the text is a whole sentence,
        // built below from the fragment in the case.
        const auto why = kv::FirstBadEntry(kv::MakeManifest(c.entries), c.rules);
        std::optional<std::string> expected;
        if (c.bad) expected = "The files offered cannot be saved: the entry " + *c.bad + ".";
        EXPECT_EQ(why, expected) << (c.entries.empty() ? "" : c.entries.back().path);
    }
}
