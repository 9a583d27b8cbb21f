#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "protocol/Manifest.h"
#include "scratch/SetDigests.h"
#include "transfer/FileDigest.h"

// What the receiving side of a set checks of the chosen folder. Nothing is ever written outside
// that folder: every folder of the set is walked from the folder's descriptor without following
// a symbolic link.
namespace kv {

// What the file system of folder takes in a name.
NameRules NameRulesOf(const std::string& folder);
// Why the manifest cannot be saved in folder as it stands there now, naming the first entry
// that cannot: one that lies under a symbolic link or a file of this side. Nothing when every
// entry can (a folder that cannot be looked at is left to the reception to report).
std::optional<std::string> FirstBlockedEntry(const std::string& folder, const Manifest& manifest);

// What the sender stated of the set: its manifest before the question, then the digest of
// every file, in order, as the sender makes them.
struct StatedSet {
    explicit StatedSet(Manifest m) : manifest(std::move(m)), digests(manifest.nFiles) {}
    const Manifest manifest;
    CSetDigests digests;
};

// The folder path leads to under root, walked one component at a time and never through a
// symbolic link; created (for the owner alone, until the set is complete) where missing when
// create is set. -1 with errno set: ELOOP or ENOTDIR where a component is no folder.
int OpenSetFolder(int root, std::string_view path, bool create);
// "The files offered cannot be saved: the entry "PATH" WHY."
std::string CannotSave(const ManifestEntry& entry, const std::string& why);
// A peer's set-user-id, set-group-id and sticky bits are not taken: only read, write, execute.
constexpr uint32_t TAKEN_MODE_BITS = 0777;
bool SetMtime(int fd, uint64_t mtimeNs);

// Finds, on a thread of its own, the files of a set that folder already holds as sent (size,
// time and digest, waiting for the sender's digest of each file whose size and time match), so
// that they are not sent again.
class CSetMatcher {
  public:
    CSetMatcher(std::string folder, std::shared_ptr<const StatedSet> set);
    CSetMatcher(const CSetMatcher&) = delete;
    CSetMatcher& operator=(const CSetMatcher&) = delete;
    ~CSetMatcher();  // cancels and waits

    bool Done() const { return m_bDone.load(std::memory_order_acquire); }
    // Once Done: the ranges of the byte space those files take.
    void TakeInPlace(std::vector<std::pair<uint64_t, uint64_t>>& out);

  private:
    void Run();

    const std::string m_strFolder;
    const std::shared_ptr<const StatedSet> m_set;  // shared with the engine, which adds digests
    std::vector<std::pair<uint64_t, uint64_t>> m_inPlace;  // the thread's until Done
    std::atomic<bool> m_bDone{false};
    std::atomic<bool> m_bCancel{false};
    std::thread m_thread;
};

}  // namespace kv
