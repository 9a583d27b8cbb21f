#pragma once
#include <cstdint>

#include "transfer/RateSample.h"

namespace kv {

// What sets the pace of RATE_AUTO: it learns from the receiver's reports, and the sender thread
// paces at its rate and keeps no more in flight than its cap.
class RateController {
  public:
    virtual ~RateController() = default;
    virtual void OnSample(const RateSample& rs) = 0;
    virtual double PacingRate() const = 0;     // bytes per second
    virtual uint64_t InflightCap() const = 0;  // bytes; 0 for no cap
};

// The base protocol's automatic rate: a K/s above what the receiver last said it takes, in
// whole messages, with nothing held back for what is in flight.
class AutoRate final : public RateController {
  public:
    void OnSample(const RateSample& rs) override { m_fReceiverKps = rs.fReceiverRateKps; }
    double PacingRate() const override {
        return (static_cast<double>(m_fReceiverKps) + 1.0) * 1024.0;
    }
    uint64_t InflightCap() const override { return 0; }

  private:
    float m_fReceiverKps = 0.0f;
};

}  // namespace kv
