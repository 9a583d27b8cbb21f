#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "protocol/Manifest.h"
#include "transfer/FileDigest.h"

// The receiving side of a set of files. The set arrives as one byte space into the partial file
// of a single reception (so passes, repairs and resume are those of one file); once every byte
// is held the placer cuts it into the files of the manifest inside the chosen folder, each
// checked against its own digest before it takes its name. Nothing is ever written outside that
// folder: every folder of the set is walked from the folder's descriptor without following a
// symbolic link.
namespace kv {

// What the file system of folder takes in a name.
NameRules NameRulesOf(const std::string& folder);
// Why the manifest cannot be saved in folder as it stands there now, naming the first entry
// that cannot: one that lies under a symbolic link or a file of this side. Nothing when every
// entry can (a folder that cannot be looked at is left to the placer to report).
std::optional<std::string> FirstBlockedEntry(const std::string& folder, const Manifest& manifest);

// What the sender stated of the set: its manifest and the digest of every file, in order.
struct StatedSet {
    Manifest manifest;
    std::vector<Digest> digests;
};

class CSetPlacer {
  public:
    enum class Status { Running, Done, Failed };

    CSetPlacer() = default;
    CSetPlacer(const CSetPlacer&) = delete;
    CSetPlacer& operator=(const CSetPlacer&) = delete;
    ~CSetPlacer();  // cancels and waits

    // Places the set held in partial (the byte space) into folder, on a thread of its own.
    void Start(std::string partial, std::string folder, std::shared_ptr<const StatedSet> set);
    // Only finds, on that thread, the files of the set that folder already holds as sent, so
    // that they are not sent again; TakeInPlace gives their ranges of the byte space once Done.
    void StartMatch(std::string folder, std::shared_ptr<const StatedSet> set);
    void TakeInPlace(std::vector<std::pair<uint64_t, uint64_t>>& out);
    Status Poll() const { return m_status.load(std::memory_order_acquire); }
    // When Failed: why, naming the entry.
    const std::string& Why() const { return m_strWhy; }
    // Files placed or found already in place, of the manifest's nFiles.
    uint64_t FilesDone() const { return m_nFilesDone.load(std::memory_order_relaxed); }
    // The entries placed since the last call, in order.
    void TakePlaced(std::vector<size_t>& out);

  private:
    void Run();
    void Match(int root);
    void Placed(size_t entry);

    std::string m_strPartial;
    std::string m_strFolder;
    std::shared_ptr<const StatedSet> m_set;  // shared with the engine, read only
    std::string m_strWhy;
    std::atomic<Status> m_status{Status::Done};
    std::atomic<uint64_t> m_nFilesDone{0};
    std::mutex m_mtxPlaced;
    std::vector<size_t> m_placed;  // guarded by m_mtxPlaced
    bool m_bMatchOnly = false;
    std::vector<std::pair<uint64_t, uint64_t>> m_inPlace;  // the thread's until Done
    std::atomic<bool> m_bCancel{false};
    std::thread m_thread;
};

}  // namespace kv
