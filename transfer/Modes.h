#pragma once

// How the sender paces its data, what carries it, and in datagrams of what size.
enum RateMode : int { RATE_FULL = 0, RATE_AUTO = 1, RATE_LIMIT = 2 };
enum Transport : int { TRANSPORT_UDP = 0, TRANSPORT_TCP = 1 };

namespace kv {
// The data packet size in bytes: the bounds the options keep it in, and where it starts.
constexpr int MIN_PACKET_SIZE = 256;
constexpr int MAX_PACKET_SIZE = 4096;
constexpr int DEFAULT_PACKET_SIZE = 1024;
// In the fast lane with big datagrams agreed, over TCP: a stream has no datagram limit, so a
// data message is as long as its wLength can say.
constexpr int MAX_STREAM_PACKET_SIZE = 65535;
}  // namespace kv
