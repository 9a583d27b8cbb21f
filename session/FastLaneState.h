#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "platform/Net.h"
#include "protocol/Messages.h"
#include "protocol/RttEstimator.h"
#include "protocol/Widths.h"
#include "transfer/RateControl.h"
#include "transfer/RateSample.h"
#include "transfer/ReceiveMeter.h"

namespace kv {

// What a session agreed with a peer of our own, and what comes with it; with a base peer it
// stays as made. All of it belongs to one session: a new one takes its place at the end.
struct FastLaneState {
    uint32_t nFeatures = 0;  // agreed features, 0 with a base peer
    // Chosen at agreement, read where the base protocol and the fast lane differ: the width of
    // data, chunk requests and rate reports; the longest datagram the peer may send; how long
    // control datagrams the local stack refuses count as lost rather than ending the session;
    // the least length of a chunk request and of a message on the TCP data stream (0: the base
    // protocol's).
    kv::Offsets offsets = kv::Offsets::Bits32;
    size_t nMaxDatagram = kv::MAX_MESSAGE;
    uint64_t nRefusedLostUs = 0;
    size_t nChunkRequestMin = 0;
    size_t nStreamMessageMin = 0;
    std::optional<uint64_t> nOfferNonce;  // of the offer this copy made, while it stands
    uint32_t nOfferedFeatures = 0;
    kv::RttEstimator rtt;
    // The latest send of the outgoing queue that was acknowledged: a message in flight that left
    // before it was overtaken, and is lost once the round trip has passed.
    uint64_t nAckedSendNo = 0;
    bool bTakingHeld = false;   // a message that came ahead of a gap is being dispatched
    bool bCloseAcked = false;   // the peer acknowledged this side's MSG_CLOSE
    uint64_t nLastHeardUs = 0;  // when a datagram of the peer last came in
    kv::SendFailureRun controlFailures;
    kv::CRateControl rateControl;
    kv::RateSampler rateSampler;  // sending: the receiver's reports as samples
    kv::ReceiveMeter meter;       // receiving: the data taken, for its reports
    // Receiving: the holes of this pass asked for while it runs.
    struct PassRepairs {
        bool bStartSeen = false;   // whether any datagram had been seen as the pass began
        uint32_t nStartNo = 0;     // the highest datagram number seen then
        uint64_t nHighestEnd = 0;  // the end of the furthest chunk of this pass
        uint32_t nChunkMax = 0;    // the longest chunk of this pass
        uint64_t nMark = 0;        // holes below it were asked for in this pass
        // When, and nHighestEnd then, at the last report ticks of this pass, the newest at
        // nEndTicks - 1; they reach back as far as holes wait for reordered chunks.
        static constexpr uint64_t MAX_REORDER_WAIT_US = 200'000;
        static constexpr uint64_t END_TICKS = 10;
        std::array<std::pair<uint64_t, uint64_t>, END_TICKS> ends{};
        uint64_t nEndTicks = 0;
    } pass;
};

}  // namespace kv
