#pragma once
#include <cstdint>

#include "transfer/RangeUnion.h"

namespace kv {

// The figures and pass bookkeeping of one transfer, on either side. All of it belongs to one
// session: a new one takes its place on entering STATE_READY.
struct TransferState {
    uint32_t dwStartTime = 0;  // when sending or receiving began, on the millisecond clock
    uint64_t nBytesDone = 0;   // received, or reported received by the peer
    uint64_t nBytesLastTick = 0;
    float fRateKps = 0.0f;  // last measured or reported rate
    int32_t nPass = 0;
    bool bComplete = false;  // this session's file went through
    // For the summary: what the receiver held before this transfer began, and when the
    // receiving side stored its first and its last chunk (the sending side's times are the
    // job's).
    uint64_t nBytesResumed = 0;
    uint64_t nFirstDataUs = 0;
    uint64_t nLastDataUs = 0;
    // Sending: what the receiver held as the pass began (the file less what it asked for),
    // the bytes asked for since, and the job's count of bytes sent at the start.
    uint64_t nPassHeld = 0;
    uint64_t nAskedBytes = 0;
    int64_t nPassSentFrom = 0;
    bool bStreaming = false;    // sending: from the start of a pass to the worker's word
    kv::CRangeUnion requested;  // sending: every byte the receiver asked for
    // Receiving: where the sender stands with the pass last asked for, as far as this side
    // knows: asked (its MSG_PASS_START, numbered nPassStartSeq, not yet acknowledged), running,
    // or none (done, or none asked for).
    enum class SenderPass { None, Asked, Running };
    SenderPass senderPass = SenderPass::None;
    uint32_t nPassStartSeq = 0;
    bool bPassDonePending = false;  // the pass is done once its data connection has closed
};

}  // namespace kv
