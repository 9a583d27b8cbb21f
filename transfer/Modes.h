#pragma once

// How the sender paces its data, and what carries it.
enum RateMode : int { RATE_FULL = 0, RATE_AUTO = 1, RATE_LIMIT = 2 };
enum Transport : int { TRANSPORT_UDP = 0, TRANSPORT_TCP = 1 };
