#pragma once
#include <cstdint>
#include <span>

#include "protocol/SessionState.h"

// Every message type a session takes, in one table: the states that take it, its size rule (its
// reader's verdict) and what the two copies must have agreed on for it to be read at all.
namespace kv {

// What a state does with a type: drop it unacknowledged, accept it, acknowledge and ignore it, or
// acknowledge and ignore it only when it repeats a message already taken (its acknowledgement
// was lost) and drop it otherwise.
enum class Acceptance { Drop, Accept, AckIgnore, AckRepeat };

enum class LengthVerdict {
    Ok,
    Bad,   // "Bad datagram, transfer terminated."
    Drop,  // silently: a MSG_SEND_REQUEST that fails its tests, or not a message of ours
};

struct MessageRule {
    uint8_t bType;
    // One letter per state, SHUTDOWN READY ASKING RECEIVING SENDING CLOSING PROMPT WAITING:
    // A = accept, K = acknowledge and ignore, R = acknowledge a repeat, - = drop.
    const char* szStates;
    // The fast lane's features a session must have agreed, every one, to read the type; a
    // session without them drops it as it drops every type it does not know. 0 for the base
    // protocol's own types.
    uint32_t nFeatures;
    LengthVerdict (*check)(std::span<const uint8_t> msg);  // on the bytes received
    bool bLong;  // may be longer than MAX_MESSAGE, where both sides agreed on it
};

// The rule of a type; nullptr for a type no session reads.
const MessageRule* RuleFor(uint8_t type);
Acceptance AcceptanceFor(uint8_t type, SessionState state);  // unknown types and states: Drop
// The per-type test on the bytes received, msg.size(); Drop for an unknown type.
LengthVerdict CheckLength(std::span<const uint8_t> msg);

}  // namespace kv
