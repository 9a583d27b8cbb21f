#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "protocol/BigFileMessages.h"
#include "scratch/ReceiveStore.h"
#include "session/View.h"
#include "transfer/FileDigest.h"

namespace kv {

// A file of any size between two copies in the fast lane: what the offer told of it, where it
// is received and what checking it came to. Of one session: a new one takes its place at the end.
struct WideFileState {
    // The sender's mtime, with the name and size, tells the receiver's store whether a log was
    // written for this very file.
    uint64_t nMtimeNs = 0;
    std::optional<kv::OfferedFile> offered;  // receiving: the offer's file block, if any
    std::string strOfferedName;
    std::unique_ptr<kv::CReceiveStore> store;  // receiving: where the data goes in place
    std::optional<kv::Digest> peerDigest;      // receiving: the sender's digest
    std::optional<kv::Digest> ownDigest;       // receiving: what the partial file came to
    bool bDigestAsSent = false;                // sending: the first pass's reads are hashed
    bool bChecking = false;                    // receiving: every byte held, being checked
    BoxIcon checkIcon = BoxIcon::None;
};

}  // namespace kv
