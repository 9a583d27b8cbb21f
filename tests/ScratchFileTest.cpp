/*
 * Checks the log that a reception keeps on disk, from its bytes to the finished file. The helpers
 * at the top build logs by hand, so the expected bytes do not come from the code under test, and
 * the fixture gives its tests a directory of their own. One table of logs is resumed, which cuts a
 * log back to its last usable record and gives the ranges still to fetch; another is knitted into
 * an output file. The other tests cover links, failing writes, buffering, names and messages.
 */
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "scratch/ScratchFile.h"
#include "tests/FileSizeLimit.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;
using kv::KnitResult;
using kv::ResumeResult;

// The content of the received file: every byte tells its offset apart from its neighbours.
uint8_t FileByte(uint32_t offset) {
    // The cast keeps the value modulo 256. As 7 is odd, values repeat only after 256 offsets, so
    // within the 250-byte example no two bytes are equal and a misplaced piece shows up.
    return uint8_t(offset * 7 + 3);
}

Bytes FileBytes(uint32_t size) {
    Bytes b(size);
    for (uint32_t i = 0; i < size; ++i) b[i] = FileByte(i);
    return b;
}

void PutLe(Bytes& b, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// Nine bytes of magic, two of version and four of size, 15 in all. Version and magic are
// parameters so that the tables can spoil one field and leave the others valid.
Bytes Header(uint32_t size, uint16_t version = 0x0100, const std::string& magic = "KVSCRATCH") {
    Bytes b(magic.begin(), magic.end());
    PutLe(b, version, 2);
    PutLe(b, size, 4);
    return b;
}

// A record of the file's own bytes, or of one fill byte.
Bytes Record(uint32_t offset, uint16_t len, std::optional<uint8_t> fill = {}) {
    Bytes b;
    // The head is 6 bytes, so Record(0, 100) is 106 long. The offset is not checked, which lets
    // the tables build records that lie outside the file.
    PutLe(b, offset, 4);
    PutLe(b, len, 2);
    for (uint32_t i = 0; i < len; ++i) b.push_back(fill ? *fill : FileByte(offset + i));
    return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Works on a copy, so the log passed in stays whole. n must not exceed the length, or resize would
// append zeros instead of cutting.
Bytes Cut(Bytes b, size_t n) {
    b.resize(n);
    return b;
}

// The worked example: a 250-byte file received in chunks of 100 bytes.
const Bytes kFullLog = Cat({Header(250), Record(0, 100), Record(100, 100), Record(200, 50)});
// The same reception interrupted after 40 of the second record's data bytes.
const Bytes kCutLog = Cut(kFullLog, 167);

// Copies the linked list into pairs so that a test can compare it in one step. The ranges are
// half-open: {100, 250} stands for bytes 100 to 249.
Ranges Missing(const kv::CRangeList& list) {
    Ranges r;
    for (const kv::RangeNode* n = list.GetHead(); n; n = n->pNext)
        r.emplace_back(n->nStart, n->nEnd);
    return r;
}

class ScratchFileTest : public testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kv_scratch_XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        m_dir = tmpl;
        m_scratch = Path("file.kv");
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    std::string Path(const std::string& name) const { return (m_dir / name).string(); }

    static void WriteFile(const std::string& path, const Bytes& b) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
        ASSERT_TRUE(out.good());
    }
    static Bytes ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    std::set<std::string> Names() const {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(m_dir))
            names.insert(e.path().filename().string());
        return names;
    }

    std::filesystem::path m_dir;
    std::string m_scratch;
};

TEST_F(ScratchFileTest, WritesWorkedExampleLogByteForByte) {
    std::ofstream out(m_scratch, std::ios::binary);
    kv::WriteScratchHeader(out, 250);
    for (const Bytes& r : {Record(0, 100), Record(100, 100), Record(200, 50)})
        EXPECT_TRUE(kv::AppendScratchRecord(out, r));
    out.close();

    const Bytes file = ReadFile(m_scratch);
    EXPECT_EQ(file.size(), 283u);
    EXPECT_EQ(file, kFullLog);
    // Spelled out by hand, since kFullLog comes from Header above and would share a mistake in it:
    // version 0x0100 is stored as 00 01 and size 250 as FA 00 00 00.
    const Bytes header{'K', 'V', 'S', 'C', 'R', 'A', 'T', 'C', 'H', 0x00, 0x01, 0xFA, 0, 0, 0};
    EXPECT_EQ(Bytes(file.begin(), file.begin() + kv::SCRATCH_HEADER_SIZE), header);
}

// The span must be exactly head plus data, here 6 + 3 = 9 bytes; 0, 5, 8 and 10 are refused.
// Records follow each other with no marker between them, so a refused span must leave no byte in
// the log, or the next record would be read from the wrong place.
TEST_F(ScratchFileTest, RefusesSpanThatIsNotOneRecord) {
    const Bytes three = Record(0, 3);
    const std::pair<const char*, Bytes> cases[] = {
        {"empty", {}},
        {"head cut short", Cut(three, 5)},
        {"data cut short", Cut(three, 8)},
        {"filler behind data", Cat({three, Bytes{0}})},
    };
    for (const auto& [name, span] : cases) {
        SCOPED_TRACE(name);
        std::ostringstream out;
        EXPECT_FALSE(kv::AppendScratchRecord(out, span));
        EXPECT_TRUE(out.str().empty());
    }
}

// One log, the size being offered and what resuming must make of them. found adds up the data
// bytes of the accepted records, so it can exceed the bytes covered: kRepeated gives 200 though
// only 150 different bytes are there.
struct ResumeCase {
    const char* name;
    Bytes log;
    uint32_t offered;
    ResumeResult result;
    size_t kept;  // length of the log afterwards: a prefix of what it was
    Ranges missing;
    uint32_t found;
};

// Put in the list before each resume. It is still there after NoMatch, which leaves the list
// alone, while Resumed replaces it.
const Ranges kUntouched{{7, 9}};
// The second record would end at 260, past 250. The scan stops there, so the third record is
// dropped too although it is valid by itself, and 15 + 106 = 121 bytes are kept.
const Bytes kOutside = Cat({Header(250), Record(0, 100), Record(240, 20), Record(100, 150)});
// 0xFFFFFFF0 + 0x20 is 0x10 in 32 bits, which would look like an end inside the file; the bounds
// check has to be made without that wrap.
const Bytes kWrapping = Cat({Header(250), Record(0, 100), Record(0xFFFFFFF0u, 0x20)});
const Bytes kRepeated = Cat({Header(250), Record(0, 100), Record(50, 100)});

// CutInsideHead stops 3 bytes into the second head, at 124, and goes back to 121. The tables are
// built at run time from the constants above them, so they must stay below those in the file.
const ResumeCase kResumeCases[] = {
    {"CompleteLog", kFullLog, 250, ResumeResult::Resumed, 283, {}, 250},
    {"CutInsideData", kCutLog, 250, ResumeResult::Resumed, 121, {{100, 250}}, 100},
    {"CutInsideHead", Cut(kFullLog, 124), 250, ResumeResult::Resumed, 121, {{100, 250}}, 100},
    {"HeaderOnly", Header(250), 250, ResumeResult::Resumed, 15, {{0, 250}}, 0},
    {"EmptyReceivedFile", Header(0), 0, ResumeResult::Resumed, 15, {}, 0},
    {"OutsideFileEndsScan", kOutside, 250, ResumeResult::Resumed, 121, {{100, 250}}, 100},
    {"OffsetPlusLengthPast32Bits", kWrapping, 250, ResumeResult::Resumed, 121, {{100, 250}}, 100},
    {"RepeatedBytesCountTwice", kRepeated, 250, ResumeResult::Resumed, 227, {{150, 250}}, 200},
    {"SizeDiffers", kFullLog, 251, ResumeResult::NoMatch, 283, kUntouched, 0},
    {"VersionDiffers", Cat({Header(250, 0x0200), Record(0, 100)}), 250, ResumeResult::NoMatch, 121,
     kUntouched, 0},
    {"MagicDiffers", Header(250, 0x0100, "XVSCRATCH"), 250, ResumeResult::NoMatch, 15, kUntouched,
     0},
    {"NinthMagicByteDiffers", Header(250, 0x0100, "KVSCRATCX"), 250, ResumeResult::NoMatch, 15,
     kUntouched, 0},
    {"HeaderEndsInsideSize", Cut(Header(250), 13), 250, ResumeResult::NoMatch, 13, kUntouched, 0},
    {"EmptyLog", {}, 250, ResumeResult::NoMatch, 0, kUntouched, 0},
};

class ResumeScratchTest : public ScratchFileTest, public testing::WithParamInterface<ResumeCase> {};

TEST_P(ResumeScratchTest, RebuildsMissingRangesAndCutsTail) {
    const ResumeCase& c = GetParam();
    WriteFile(m_scratch, c.log);
    kv::CRangeList ranges;
    ranges.AddRange(7, 9);
    // Read beforehand, the log tells what resuming it will find, and stays as it is.
    EXPECT_EQ(kv::ScratchHeldBytes(m_scratch, c.offered), c.found);
    EXPECT_EQ(ReadFile(m_scratch), c.log);

    kv::ResumeOutcome outcome = kv::ResumeScratch(m_scratch, c.offered, ranges);

    EXPECT_EQ(outcome.result, c.result);
    EXPECT_EQ(Missing(ranges), c.missing);
    EXPECT_EQ(outcome.nBytesFound, c.found);
    EXPECT_EQ(outcome.file != nullptr, c.result == ResumeResult::Resumed);
    EXPECT_EQ(kv::ResumeFailureText(c.result), nullptr);
    outcome.file.reset();
    // For NoMatch, kept is the full length: a log that does not fit the offer must not be altered.
    EXPECT_EQ(ReadFile(m_scratch), Cut(c.log, c.kept));
}

INSTANTIATE_TEST_SUITE_P(Logs, ResumeScratchTest, testing::ValuesIn(kResumeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScratchFileTest, ResumeOfMissingFileIsNoMatchAndCreatesNothing) {
    kv::CRangeList ranges;
    EXPECT_EQ(kv::ResumeScratch(m_scratch, 250, ranges).result, ResumeResult::NoMatch);
    EXPECT_FALSE(std::filesystem::exists(m_scratch));
}

TEST_F(ScratchFileTest, ResumedLogTakesNewRecordsBehindLastWholeOne) {
    WriteFile(m_scratch, kCutLog);
    kv::CRangeList ranges;
    kv::ResumeOutcome first = kv::ResumeScratch(m_scratch, 250, ranges);
    ASSERT_EQ(first.result, ResumeResult::Resumed);
    // Appending has to start at 121, right behind the first record. At 167 the new head would land
    // behind the 40 leftover data bytes and be read as more data of the cut record.
    EXPECT_EQ(first.file->tellp(), 121);
    EXPECT_TRUE(kv::AppendScratchRecord(*first.file, Record(100, 150)));
    first.file.reset();

    kv::ResumeOutcome second = kv::ResumeScratch(m_scratch, 250, ranges);
    EXPECT_EQ(second.result, ResumeResult::Resumed);
    EXPECT_EQ(second.nBytesFound, 250u);
    EXPECT_TRUE(ranges.IsEmpty());
    second.file.reset();

    const std::string output = Path("out.bin");
    EXPECT_EQ(kv::KnitScratch(m_scratch, output), KnitResult::Ok);
    EXPECT_EQ(ReadFile(output), FileBytes(250));
}

TEST_F(ScratchFileTest, ResumeLeavesLogUncutWhenItCannotBeOpenedForWriting) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes read-only files";
    WriteFile(m_scratch, kCutLog);
    ASSERT_EQ(::chmod(m_scratch.c_str(), 0444), 0);
    kv::CRangeList ranges;
    kv::ResumeOutcome outcome = kv::ResumeScratch(m_scratch, 250, ranges);
    EXPECT_EQ(outcome.result, ResumeResult::TruncOpenFailed);
    EXPECT_STREQ(kv::ResumeFailureText(outcome.result), "Could not CreateFile for trunc.!");
    EXPECT_EQ(ReadFile(m_scratch), kCutLog);
}

// In the table {} leaves output unset and unchecked, while Bytes{} demands an empty file.
struct KnitCase {
    const char* name;
    Bytes log;
    KnitResult result;
    std::optional<Bytes> output;  // checked when given
};

Bytes WithFill(Bytes b, size_t from, size_t to, uint8_t fill) {
    for (size_t i = from; i < to; ++i) b[i] = fill;
    return b;
}

// Knitting is stricter than resuming about a record outside the file: resuming cuts it off,
// knitting gives InvalidChunk. A last record cut short is tolerated by both. Missing bytes only
// turn Ok into OkWithGaps: a gap at the end makes the output shorter, 200 bytes instead of 250,
// and a gap before a later offset reads as zeros, here 100 to 199. Where records overlap, the one
// later in the log wins, so bytes 50 to 69 become 0xAA.
const KnitCase kKnitCases[] = {
    {"CompleteLog", kFullLog, KnitResult::Ok, FileBytes(250)},
    {"LaterRecordWins", Cat({Header(250), Record(0, 250), Record(50, 20, 0xAA)}), KnitResult::Ok,
     WithFill(FileBytes(250), 50, 70, 0xAA)},
    {"EmptyReceivedFile", Header(0), KnitResult::Ok, Bytes{}},
    {"CutLastRecordIsIgnored", kCutLog, KnitResult::OkWithGaps, FileBytes(100)},
    {"GapAtEndShortensOutput", Cat({Header(250), Record(0, 100), Record(100, 100)}),
     KnitResult::OkWithGaps, FileBytes(200)},
    {"GapInsideReadsAsZeros", Cat({Header(250), Record(200, 50), Record(0, 100)}),
     KnitResult::OkWithGaps, WithFill(FileBytes(250), 100, 200, 0)},
    {"RecordOutsideFile",
     Cat({Header(250), Record(0, 100), Record(240, 20)}),
     KnitResult::InvalidChunk,
     {}},
    {"OffsetPlusLengthPast32Bits",
     Cat({Header(250), Record(0xFFFFFFF0u, 0x20)}),
     KnitResult::InvalidChunk,
     {}},
    {"MagicDiffers", Header(250, 0x0100, "XVSCRATCH"), KnitResult::BadMagic, {}},
    {"NinthMagicByteDiffers", Header(250, 0x0100, "KVSCRATCX"), KnitResult::BadMagic, {}},
    {"EmptyLog", {}, KnitResult::BadMagic, {}},
    {"VersionDiffers", Cat({Header(250, 0x0200), Record(0, 250)}), KnitResult::BadVersion, {}},
    {"HeaderEndsInsideVersion", Cut(Header(250), 10), KnitResult::BadVersion, {}},
    {"HeaderEndsInsideSize", Cut(Header(250), 13), KnitResult::ReadError, {}},
};

class KnitScratchTest : public ScratchFileTest, public testing::WithParamInterface<KnitCase> {};

TEST_P(KnitScratchTest, WritesRecordsInLogOrder) {
    const KnitCase& c = GetParam();
    WriteFile(m_scratch, c.log);
    const std::string output = Path("out.bin");

    EXPECT_EQ(kv::KnitScratch(m_scratch, output), c.result);
    if (c.output) {
        EXPECT_EQ(ReadFile(output), *c.output);
    }
    EXPECT_EQ(ReadFile(m_scratch), c.log);
}

INSTANTIATE_TEST_SUITE_P(Logs, KnitScratchTest, testing::ValuesIn(kKnitCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScratchFileTest, KnitFailsOnUnusablePaths) {
    const std::string output = Path("out.bin");
    EXPECT_EQ(kv::KnitScratch(m_scratch, output), KnitResult::OpenScratchFailed);
    EXPECT_FALSE(std::filesystem::exists(output));

    WriteFile(m_scratch, kFullLog);
    EXPECT_EQ(kv::KnitScratch(m_scratch, m_dir.string()), KnitResult::OpenOutputFailed);
}

TEST_F(ScratchFileTest, KnitThatFailsToWriteLeavesTheOlderFileUntouched) {
    WriteFile(m_scratch, kFullLog);
    const std::string output = Path("out.bin");
    // Longer than the new content and of a single value, so cutting it short or overwriting part
    // of it would show.
    const Bytes older(300, 0x55);
    WriteFile(output, older);
    {
        kvtest::FileSizeLimit limit(200);  // the log reads whole; the 250-byte output cannot
        EXPECT_EQ(kv::KnitScratch(m_scratch, output), KnitResult::WriteError);
    }
    EXPECT_EQ(ReadFile(output), older);
    EXPECT_EQ(Names(), (std::set<std::string>{"file.kv", "out.bin"}));  // nothing half-written
}

// Replacing the name, not writing through it, is what keeps the linked file intact. For the hard
// link is_symlink says nothing; there the unchanged content of outside.bin is the proof.
TEST_F(ScratchFileTest, KnitReplacesALinkUnderTheTargetNameInsteadOfFollowingIt) {
    WriteFile(m_scratch, kFullLog);
    const std::string outside = Path("outside.bin");
    const Bytes older(10, 0x55);
    for (const bool hard : {false, true}) {
        SCOPED_TRACE(hard ? "hard link" : "symbolic link");
        WriteFile(outside, older);
        const std::string output = Path("link.bin");
        std::filesystem::remove(output);
        if (hard)
            std::filesystem::create_hard_link(outside, output);
        else
            std::filesystem::create_symlink(outside, output);

        EXPECT_EQ(kv::KnitScratch(m_scratch, output), KnitResult::Ok);
        EXPECT_EQ(ReadFile(outside), older);
        EXPECT_FALSE(std::filesystem::is_symlink(output));
        EXPECT_EQ(ReadFile(output), FileBytes(250));
    }
}

// Opening a FIFO for writing can block until a reader comes, and renaming a file onto it would
// replace it, so a target of this kind has to be refused.
TEST_F(ScratchFileTest, KnitLeavesATargetThatIsNoFileInPlace) {
    WriteFile(m_scratch, kFullLog);
    const std::string fifo = Path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(kv::KnitScratch(m_scratch, fifo), KnitResult::OpenOutputFailed);
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
    EXPECT_EQ(Names(), (std::set<std::string>{"file.kv", "fifo"}));
}

// A link, another kind of file or another user's file planted under the log's name: the log is
// never read or written through it, nothing waits on a FIFO, and a new log takes the name.
TEST_F(ScratchFileTest, LogIsOpenedOnlyAsARegularFileOfItsOwn) {
    const std::string outside = Path("outside.bin");
    struct Case {
        const char* what;
        std::function<void()> plant;
        bool knitRefused;  // reading it as a log would read somewhere else or wait
    };
    std::vector<Case> cases = {
        {"symbolic link", [&] { std::filesystem::create_symlink(outside, m_scratch); }, true},
        {"hard link", [&] { std::filesystem::create_hard_link(outside, m_scratch); }, false},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(m_scratch.c_str(), 0600), 0); }, true},
    };
    // Giving a file to another user takes root, so this case joins the table only then; 65534 just
    // has to differ from the user running the test.
    if (::geteuid() == 0)
        cases.push_back({"another user's log",
                         [&] {
                             WriteFile(m_scratch, kCutLog);
                             ASSERT_EQ(::chown(m_scratch.c_str(), 65534, 65534), 0);
                         },
                         false});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(m_scratch);
        WriteFile(outside, kCutLog);  // a log of this very offer, so a resume would cut it
        c.plant();
        kv::CRangeList ranges;
        EXPECT_EQ(kv::ResumeScratch(m_scratch, 250, ranges).result, ResumeResult::NoMatch);
        if (c.knitRefused) {
            EXPECT_EQ(kv::KnitScratch(m_scratch, Path("out.bin")), KnitResult::OpenScratchFailed);
        }
        auto log = kv::CreateScratchLog(m_scratch);
        ASSERT_TRUE(log);
        kv::WriteScratchHeader(*log, 250);
        ASSERT_TRUE(log->Close());
        EXPECT_EQ(ReadFile(m_scratch), Header(250));
        EXPECT_EQ(ReadFile(outside), kCutLog);
        struct stat st {};
        // lstat looks at the name itself, so a symbolic link left in place would fail S_ISREG; a
        // link count of 1 shows that the hard link is gone as well.
        ASSERT_EQ(::lstat(m_scratch.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_uid, ::geteuid());
    }
}

TEST_F(ScratchFileTest, ClosingTheLogReportsALastWriteThatFailed) {
    auto log = kv::CreateScratchLog(m_scratch);
    ASSERT_TRUE(log);
    kv::WriteScratchHeader(*log, 250);
    // The log comes to 283 bytes and cannot fit under 200. The records are accepted all the same,
    // so Close is where the loss shows, and a caller must check its result before relying on the
    // log.
    kvtest::FileSizeLimit limit(200);
    for (const Bytes& r : {Record(0, 100), Record(100, 100), Record(200, 50)})
        EXPECT_TRUE(kv::AppendScratchRecord(*log, r));  // buffered: nothing is written yet
    EXPECT_FALSE(log->Close());
    EXPECT_FALSE(log->good());

    auto fine = kv::CreateScratchLog(Path("small.kv"));
    kv::WriteScratchHeader(*fine, 250);
    EXPECT_TRUE(fine->Close());
}

// Records of a few KiB each are held and go out together, not one write per record (the
// library's file buffer writes each piece of 1 KiB or more on its own); a flush puts them out.
TEST_F(ScratchFileTest, RecordsAreWrittenInLargeAppends) {
    auto log = kv::CreateScratchLog(m_scratch);
    ASSERT_TRUE(log);
    kv::WriteScratchHeader(*log, 1u << 20);
    uint32_t offset = 0;
    for (int i = 0; i < 100; ++i, offset += 4000)
        ASSERT_TRUE(kv::AppendScratchRecord(*log, Record(offset, 4000)));
    // This holds as long as the log's buffer takes all 15 + 100 * 4006 = 400615 bytes; with a
    // smaller one, part of them would already be on disk.
    EXPECT_EQ(std::filesystem::file_size(m_scratch), 0u) << "nothing written yet";
    EXPECT_EQ(log->tellp(), std::streamoff(kv::SCRATCH_HEADER_SIZE + 100 * 4006));
    ASSERT_TRUE(log->flush());
    EXPECT_EQ(std::filesystem::file_size(m_scratch), kv::SCRATCH_HEADER_SIZE + 100 * 4006);
    ASSERT_TRUE(kv::AppendScratchRecord(*log, Record(offset, 100)));
    EXPECT_TRUE(log->Close());
    kv::CRangeList ranges;
    EXPECT_EQ(kv::ResumeScratch(m_scratch, 1u << 20, ranges).nBytesFound, 100u * 4000 + 100);
}

struct NameCase {
    const char* what;
    std::string offered;
};

// A name of 252 bytes plus the 3 of .kv just reaches 255, NAME_MAX on Linux; longer ones are
// shortened and marked with ~. The two 255-byte cases differ in the last byte alone, so the
// shortened name has to depend on the whole offered name, not just its beginning.
TEST(ScratchFileNames, FitAFileNameAndStayTheSameForTheSameOffer) {
    const std::string u8 = "\xC3\xA9";  // a two-byte character
    const NameCase cases[] = {
        {"253 bytes", std::string(253, 'a')},
        {"254 bytes", std::string(254, 'a')},
        {"255 bytes", std::string(255, 'a')},
        {"255 bytes, other end", std::string(254, 'a') + "b"},
        {"character across the cut", std::string(234, 'a') + u8 + std::string(19, 'a')},
        {"beyond any file name", std::string(1000, 'x')},
    };
    std::set<std::string> names;
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = kv::ScratchFileName(c.offered);
        EXPECT_LE(name.size(), size_t(NAME_MAX));
        EXPECT_TRUE(name.ends_with(".kv"));
        EXPECT_EQ(name.substr(0, 200), c.offered.substr(0, 200));
        EXPECT_EQ(kv::ScratchFileName(c.offered), name);
        EXPECT_TRUE(names.insert(name).second) << "two offers share a log";
        const size_t cut = name.find('~');
        ASSERT_NE(cut, std::string::npos);
        // C3, the first byte of the two-byte character, masks to C0, while A9 gives 80 and a plain
        // 'a' gives 40. A C3 right before the ~ would have lost its second byte.
        EXPECT_NE(uint8_t(name[cut - 1]) & 0xC0, 0xC0) << "cut inside a character";
    }
    // Names that fit keep the name stored logs have.
    for (const std::string& fits : {std::string("data.bin"), std::string(252, 'a')})
        EXPECT_EQ(kv::ScratchFileName(fits), fits + ".kv");
}

TEST(ScratchFileTexts, FailuresHaveTheirMessages) {
    const std::pair<ResumeResult, const char*> resume[] = {
        {ResumeResult::ReadError, "SetupResumeKV::error reading KV file!"},
        {ResumeResult::TruncOpenFailed, "Could not CreateFile for trunc.!"},
        {ResumeResult::TruncSeekFailed, "SetFilePointer failed!"},
        {ResumeResult::TruncSetEndFailed, "SetEndOfFile failed!"},
        {ResumeResult::TruncCloseFailed, "CloseHandle failed!"},
        {ResumeResult::ReopenFailed, "Could not open scratch receive file!"},
    };
    for (const auto& [r, text] : resume) EXPECT_STREQ(kv::ResumeFailureText(r), text);

    const std::pair<KnitResult, const char*> knit[] = {
        {KnitResult::Ok, nullptr},
        {KnitResult::OkWithGaps, nullptr},
        {KnitResult::OpenScratchFailed, "Could not open KV file for knitting!"},
        {KnitResult::OpenOutputFailed, "Could not open output file for knitting!"},
        {KnitResult::BadMagic, "KnitTransFile::This is not a KV file!"},
        {KnitResult::BadVersion, "KnitTransFile::KV file is wrong version!"},
        {KnitResult::ReadError, "KnitTransFile::error reading KV file!"},
        {KnitResult::WriteError, "KnitTransFile::error writing output file!"},
        {KnitResult::InvalidChunk, "KnitTransFile::invalid chunk!"},
    };
    // EXPECT_STREQ tells null from an empty string, so Ok and OkWithGaps must give no text at all:
    // an output with gaps is not reported as a failure here.
    for (const auto& [r, text] : knit) EXPECT_STREQ(kv::KnitFailureText(r), text);
}

}  // namespace
