#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/Manifest.h"
#include "scratch/SetStore.h"
#include "transfer/FileDigest.h"
#include "transfer/SetHasher.h"
#include "transfer/SetSource.h"

namespace kv {

// A set of files in one session of the fast lane: everything of it belongs to that session and
// goes with it, by assignment of a fresh one.
struct FolderSet {
    // Sending: what is offered; the sender thread reads it through its own stream.
    std::shared_ptr<const kv::SetSource> source;
    std::unique_ptr<kv::CSetHasher> hasher;  // from the first pass, the digests it tells
    bool bDigesting = false;  // sending: digests go, until the last one is acknowledged
    // Receiving: the sender's statement as it arrives, and once whole what it says.
    bool bAwaiting = false;  // the offer waits for its statement before anyone is asked
    bool bStating = false;   // sending: the statement goes, until the offer is answered
    std::vector<uint8_t> request;
    std::vector<uint8_t> statement;
    uint32_t nTotalLen = 0;
    std::shared_ptr<kv::StatedSet> stated;     // its digests told as they come
    std::string strFolder;                     // where the set is placed
    std::string strShown;                      // "folder photos into DIR", "3 files into DIR"
    std::unique_ptr<kv::CSetMatcher> matcher;  // looks for the files already in place
    std::vector<size_t> named;                 // of the store's last word, kept for its storage
    // Where each file ends in the byte space, in manifest order, once the set is agreed.
    std::vector<uint64_t> fileEnds;
    uint64_t nFilesSkipped = 0;  // sending: left out of the manifest
};

}  // namespace kv
