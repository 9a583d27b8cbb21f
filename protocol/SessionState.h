/*
 * Numbers a session's states from 0 to 7; SESSION_STATE_COUNT must follow any addition.
 */
#pragma once
#include <cstdint>

enum SessionState : int32_t {
    STATE_SHUTDOWN = 0,
    STATE_READY = 1,
    STATE_ASKING = 2,
    STATE_RECEIVING = 3,
    STATE_SENDING = 4,
    STATE_CLOSING = 5,
    STATE_PROMPT = 6,
    STATE_WAITING = 7,
};
constexpr int SESSION_STATE_COUNT = 8;
