// The engine receiving a set of files from a sealed peer that the test plays: the one question
// it is asked on, and the sets it refuses as a whole before anyone is asked or anything written.
#include <algorithm>
#include <filesystem>

#include "protocol/Manifest.h"
#include "protocol/ReorderBuffer.h"
#include "protocol/SetMessages.h"
#include "tests/SealedPeer.h"
#include "transfer/FileDigest.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kSetFeatures =
    kFeatures | fl::FEATURE_SIZE64 | fl::FEATURE_DIGEST | fl::FEATURE_FEEDBACK | fl::FEATURE_SET;

kv::ManifestEntry File(std::string path, uint64_t size) {
    return {kv::EntryKind::File, std::move(path), size, 1, 0644};
}
kv::ManifestEntry Folder(std::string path) {
    return {kv::EntryKind::Folder, std::move(path), 0, 1, 0755};
}

class SetEngineTest : public SealedEngineTest {
  protected:
    // Offers the set, which the engine saves into dir/in, and states it in pieces; with
    // firstLast the first piece comes after all the others, as when it was lost on the way.
    void OfferSet(const kv::Manifest& manifest, size_t pieces = 2, bool firstLast = false) {
        fs::create_directories(In());
        view.saveFolder = In().string();
        std::vector<uint8_t> request(kv::SEND_REQUEST_SIZE);
        kv::BuildSendRequest(request, static_cast<uint32_t>(manifest.nBytes), TRANSPORT_UDP,
                             peer.port, "photos/");
        ASSERT_TRUE(kv::WriteOfferWithFile(request, kNonce, kSetFeatures, {manifest.nBytes, 0}));
        const auto confirm = Agree(
            "", {}, [] {}, 0, request);
        ASSERT_TRUE(m_handshake->OnConfirm(confirm));
        const std::vector<uint8_t> statement = kv::WriteManifest(manifest);
        std::vector<std::vector<uint8_t>> sealed;
        const size_t piece = (statement.size() + pieces - 1) / pieces;
        for (size_t at = 0; at < statement.size(); at += piece) {
            const size_t n = std::min(piece, statement.size() - at);
            std::vector<uint8_t> part(kv::SET_STATEMENT_HEAD_SIZE + n);
            kv::BuildSetStatementPart(part, static_cast<uint32_t>(statement.size()),
                                      static_cast<uint32_t>(at), {statement.data() + at, n});
            sealed.push_back(Sealed(part, peerSeq++));
        }
        if (firstLast) std::rotate(sealed.begin(), sealed.begin() + 1, sealed.end());
        for (const auto& msg : sealed) peer.Send(msg, dlg->LocalPort());
    }
    fs::path In() const { return dir / "in"; }
    std::string CheckCode() const {
        return "Check code " + seal::FormatCheckCode(m_handshake->Keys()->checkCode) +
               " with the sender.";
    }
};

struct QuestionCase {
    const char* name;
    std::vector<kv::ManifestEntry> entries;
    const char* what;
};
class SetQuestion : public SetEngineTest, public testing::WithParamInterface<QuestionCase> {};

TEST_P(SetQuestion, TheSetIsAskedForInOneQuestion) {
    OfferSet(kv::MakeManifest(GetParam().entries));
    ASSERT_TRUE(PumpUntil([&] { return dlg->State() == STATE_RECEIVING; }));
    ASSERT_EQ(view.questions.size(), 1u);
    EXPECT_EQ(view.questions[0], std::string("Incoming ") + GetParam().what +
                                     " from 127.0.0.1. Accept?\n" + CheckCode());
}

// On a long path the statement's pieces fill the round trip: those that overtake a lost one are
// held far beyond the usual window, so the question comes as soon as the lost one does.
TEST_F(SetEngineTest, PiecesThatOvertakeALostOneAreHeldInAWideWindow) {
    std::vector<kv::ManifestEntry> entries{Folder("photos")};
    for (int i = 0; i < 200; ++i) entries.push_back(File("photos/f" + std::to_string(i), 10));
    constexpr size_t kPieces = kv::STATEMENT_WINDOW - 1;
    static_assert(kPieces > 2 * kv::FAST_WINDOW);
    OfferSet(kv::MakeManifest(entries), kPieces, true);
    ASSERT_TRUE(PumpUntil([&] { return !view.questions.empty(); }));
    EXPECT_EQ(
        view.questions[0],
        "Incoming folder photos (200 files, 2.0 KiB) from 127.0.0.1. Accept?\n" + CheckCode());
}

INSTANTIATE_TEST_SUITE_P(
    Sets, SetQuestion,
    testing::Values(QuestionCase{"AFolder",
                                 {Folder("photos"), File("photos/a", 5), Folder("photos/empty"),
                                  File("photos/b/c", 2000)},
                                 "folder photos (2 files, 2.0 KiB)"},
                    QuestionCase{"AFolderOfOneFile",
                                 {Folder("photos"), File("photos/a", 5)},
                                 "folder photos (1 file, 5 B)"},
                    QuestionCase{"SeveralFiles",
                                 {File("a", 5), File("b", 3 << 20), Folder("c")},
                                 "2 files (3.00 MiB)"}),
    [](const testing::TestParamInfo<QuestionCase>& info) { return info.param.name; });

// The sender's digests come in order once the offer is taken: a message that does not go on from
// the last one told, or reaches past the last file, ends the reception like any broken message.
struct DigestsCase {
    const char* name;
    uint32_t first;
    size_t bytes;
    bool good;
};
class SetDigests : public SetEngineTest, public testing::WithParamInterface<DigestsCase> {};

TEST_P(SetDigests, ComeInOrderOrEndTheReception) {
    const DigestsCase& c = GetParam();
    OfferSet(kv::MakeManifest({Folder("photos"), File("photos/a", 5), File("photos/b", 7)}));
    ASSERT_TRUE(PumpUntil([&] { return dlg->State() == STATE_RECEIVING; }));
    std::vector<uint8_t> msg(kv::SET_DIGESTS_HEAD_SIZE + c.bytes);
    kv::BuildSetDigests(msg, c.first, std::vector<uint8_t>(c.bytes, 9));
    peer.Send(Sealed(msg, peerSeq++), dlg->LocalPort());
    if (c.good) {
        Pump(30);
        EXPECT_TRUE(view.boxes.empty());
        EXPECT_EQ(dlg->State(), STATE_RECEIVING);
        return;
    }
    ASSERT_TRUE(PumpUntil([&] { return !view.boxes.empty(); }));
    EXPECT_EQ(view.boxes, std::vector<std::string>{"Bad datagram, transfer terminated."});
    EXPECT_NE(dlg->State(), STATE_RECEIVING);
}

INSTANTIATE_TEST_SUITE_P(
    Sets, SetDigests,
    testing::Values(DigestsCase{"FromTheFirst", 0, 2 * kv::DIGEST_SIZE, true},
                    DigestsCase{"NotFromTheNextFile", 1, kv::DIGEST_SIZE, false},
                    DigestsCase{"PastTheLastFile", 0, 3 * kv::DIGEST_SIZE, false},
                    DigestsCase{"CutShort", 0, kv::DIGEST_SIZE + 3, false}),
    [](const testing::TestParamInfo<DigestsCase>& info) { return info.param.name; });

// A statement that breaks a rule is refused as a whole, naming its first bad entry; no one is
// asked, nothing is written, and the sender hears it at once.
struct RefusalCase {
    const char* name;
    std::vector<kv::ManifestEntry> entries;
    std::string why;
};
class SetRefusal : public SetEngineTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(SetRefusal, IsWholeAndNamesTheFirstBadEntry) {
    const RefusalCase& c = GetParam();
    fs::create_directories(dir / "elsewhere");
    fs::create_directories(In());
    fs::create_directory_symlink(dir / "elsewhere", In() / "linked");
    OfferSet(kv::MakeManifest(c.entries));
    ASSERT_TRUE(PumpUntil([&] { return !view.boxes.empty(); }));
    EXPECT_EQ(view.boxes[0], "The files offered cannot be saved: " + c.why + ".");
    EXPECT_TRUE(view.questions.empty());
    EXPECT_NE(dlg->State(), STATE_RECEIVING);
    bool refused = false;
    for (const auto& msg : Answers())
        refused = refused || (msg[0] == MSG_SEND_REPLY && kv::ReadSendReplyAccepted(msg) == 0);
    EXPECT_TRUE(refused);
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
    for (const auto& e : fs::recursive_directory_iterator(In()))
        EXPECT_EQ(e.path(), In() / "linked");
}

INSTANTIATE_TEST_SUITE_P(
    Sets, SetRefusal,
    testing::Values(RefusalCase{"DotDot",
                                {Folder("photos"), File("photos/ok", 1), File("photos/../x", 1),
                                 File("/etc/y", 1)},
                                "the entry \"photos/../x\" has a \"..\" component"},
                    RefusalCase{"Absolute",
                                {File("/etc/passwd", 1)},
                                "the entry \"/etc/passwd\" is not a relative path"},
                    RefusalCase{
                        "Twice", {File("a", 1), File("a", 2)}, "the entry \"a\" is listed twice"},
                    RefusalCase{"LongName",
                                {Folder("photos"), File("photos/" + std::string(300, 'n'), 1)},
                                "the entry \"photos/" + std::string(300, 'n') +
                                    "\" has a component longer than 255 bytes"},
                    RefusalCase{"LinkedFolderHere",
                                {Folder("linked"), File("linked/a", 1)},
                                "the entry \"linked\" lies in \"linked\", a symbolic link here"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

}  // namespace
