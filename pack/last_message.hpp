// The pack's process-wide last message ("init" at load): the description of the last failure
// or test outcome of the host code, copied out by zlv_test_debug.
#pragma once

#include "pack/message_buffer.hpp"

namespace zlv::pack {

inline constexpr std::size_t LAST_MESSAGE_BYTES = 256;

MessageBuffer<LAST_MESSAGE_BYTES>& last_message();

}  // namespace zlv::pack
