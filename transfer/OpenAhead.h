#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "crypto/Record.h"
#include "transfer/SealPool.h"

namespace kv {
class DatagramBatch;
}
class SealedLink;

// Opens the sealed records of a batch of datagrams on several cores before the engine takes the
// batch in, each where the engine would have opened it. The replay window is left to the
// engine's turn for each record (SealedLink::Take), so that only a record that opened takes its
// number, and a number that comes twice is taken once.
class COpenAhead {
  public:
    using Opening = std::optional<kv::seal::RecordKey::Opened>;
    explicit COpenAhead(size_t records);

    // The batch's first count datagrams opened with link (none without one), each into room at
    // its position in the batch; what the last batch left is forgotten.
    void Open(const std::shared_ptr<SealedLink>& link, const kv::DatagramBatch& batch, size_t count,
              uint8_t* room);
    // Datagram i of that batch as it opened with link; nullptr when it was not opened ahead with
    // that link, which holds for every datagram once a session has new keys.
    const Opening* For(size_t i, const SealedLink* link) const;

  private:
    std::shared_ptr<SealedLink> m_link;  // held, so that no later link takes its address
    size_t m_nCount = 0;
    std::vector<Opening> m_openings;
    CSealPool m_pool{SealPoolWorkers()};
};
