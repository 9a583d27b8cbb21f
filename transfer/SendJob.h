#pragma once
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>

#include "protocol/FastMessages.h"
#include "protocol/Messages.h"
#include "protocol/Widths.h"
#include "transfer/FileDigest.h"
#include "transfer/Modes.h"
#include "transfer/RateController.h"

namespace kv {

class CRangeList;
class SealedLink;

// An atomic that a value type can hold and still be reset by assignment. The copy is not atomic
// as a whole: such a value is assigned only while the other thread leaves it alone.
template <class T>
class CopyableAtomic : public std::atomic<T> {
  public:
    using std::atomic<T>::atomic;
    using std::atomic<T>::operator=;
    CopyableAtomic() = default;
    CopyableAtomic(const CopyableAtomic& other) : std::atomic<T>(other.load()) {}
    CopyableAtomic& operator=(const CopyableAtomic& other) {
        this->store(other.load());
        return *this;
    }
};

// What one transfer gives the sender thread and what the thread counts of it. A new transfer
// starts from a fresh one, assigned under SenderShared::mtxJob while no pass runs.
struct JobTransfer {
    CRangeList* pRanges = nullptr;
    std::istream* pFile = nullptr;
    kv::CopyableAtomic<int64_t> nBytesSent{0};
    kv::CopyableAtomic<uint64_t> nFirstSentUs{0};  // when the first and the last data left
    kv::CopyableAtomic<uint64_t> nLastSentUs{0};
    int nDatagrams = 0;

    // The fast lane, agreed with a peer of our own: every MSG_DATA carries the numbered, stamped
    // trailer; what is in flight is the chunk bytes sent beyond what the receiver has reported
    // (nDeliveredBytes, what it took or lost).
    kv::CopyableAtomic<bool> bFastLane{false};
    kv::CopyableAtomic<uint64_t> nWireBytesSent{0};
    kv::CopyableAtomic<uint64_t> nDeliveredBytes{0};
    // By when the receiver's next report is due, on the microsecond clock: past it the receiver
    // may be gone, and over UDP no more data leaves until a report comes.
    kv::CopyableAtomic<uint64_t> nReportsDueUs{0};
    // 64-bit sizes agreed: the data goes as MSG_DATA64, whose offsets reach any file size.
    kv::CopyableAtomic<kv::Offsets> offsets{kv::Offsets::Bits32};
    // Big datagrams agreed: the largest datagram the path to the peer carries, 0 otherwise.
    kv::CopyableAtomic<int> nPathPacketSize{0};
    kv::CopyableAtomic<bool> bBigDatagrams{false};
    // A sealed session: every message leaves in a record, that much longer than the message;
    // the datagrams of data, in data records where the receiver took them, are shorter.
    std::shared_ptr<SealedLink> pSealed;  // under the lock
    kv::CopyableAtomic<int> nSealOverhead{0};
    kv::CopyableAtomic<int> nDatagramSealOverhead{0};
    // Under the lock: the digest of the file's bytes in file order as far as the thread read them
    // in that order, so that a first pass over the whole file needs no second read for it.
    std::unique_ptr<kv::CDigestStream> pDigest;
};

// The parameter block shared by the GUI thread and the sender thread. Pointers, the peer's
// address, the session id and nDatagrams are guarded by SenderShared::mtxJob; the scalars that one
// side writes without the lock are atomic.
struct SendJob : JobTransfer {
    int nPeerPort = 0;
    std::string strPeerHost;
    uint32_t nSessionId = 0;
    std::atomic<int> nTransport{TRANSPORT_UDP};
    std::atomic<int> nLocalDataPort{0};
    std::atomic<int> nPeerTcpPort{0};
    std::atomic<int> nPacketSize{kv::DEFAULT_PACKET_SIZE};
    std::atomic<int> nRateMode{RATE_AUTO};
    std::atomic<float> fLimitKps{8.0f};
    // RATE_AUTO paces at the rate of the controller that follows the receiver: the base
    // protocol's, or the fast lane's, which also caps what is in flight (0: no cap).
    std::atomic<double> fPacingRateBps{kv::AutoRate{}.PacingRate()};
    std::atomic<uint64_t> nInflightCap{0};
    std::atomic<bool> bStop{false};
    // How many stops were asked: a sender that let the lock go between two steps learns of one
    // set and cleared again meanwhile.
    std::atomic<uint32_t> nStopsAsked{0};

    // The main thread's stop of a running pass, before it takes the lock.
    void AskStop() {
        bStop = true;
        ++nStopsAsked;
    }

    JobTransfer& Transfer() { return *this; }

    // What the path carries where it counts, in the fast lane with big datagrams agreed: over
    // UDP the route's datagram, over TCP the largest message; 0 elsewhere.
    int PathPacketSize() const {
        if (!bFastLane) return 0;
        const int path = nTransport == TRANSPORT_TCP
                             ? (bBigDatagrams ? kv::MAX_STREAM_PACKET_SIZE : 0)
                             : nPathPacketSize.load();
        const int sealing = nTransport == TRANSPORT_TCP ? nSealOverhead : nDatagramSealOverhead;
        return path > 0 ? path - sealing : 0;
    }
    // The size of every MSG_DATA: the configured one, or the larger one the path carries. The
    // options dialog keeps the configured size in range; the clamp only guards the buffers.
    int DataPacketSize() const {
        const int configured =
            std::clamp(nPacketSize.load(), kv::MIN_PACKET_SIZE, static_cast<int>(kv::MAX_MESSAGE));
        return std::max(configured, std::min(PathPacketSize(), kv::MAX_STREAM_PACKET_SIZE));
    }
    // The file bytes each MSG_DATA carries.
    int ChunkSize() const {
        return DataPacketSize() - static_cast<int>(kv::DataHeadSize(offsets)) -
               (bFastLane ? static_cast<int>(kv::DATA_TRAILER_SIZE) : 0);
    }
    // Chunk bytes sent, and unsent ones counted as if sent, that the receiver has not yet
    // reported taken or lost.
    uint64_t InflightBytes(uint64_t unsentBytes = 0) const {
        return kv::InflightBytes(nWireBytesSent + unsentBytes, nDeliveredBytes);
    }
};

}  // namespace kv
