// The error frames of Linux CAN, written once: the flag that marks an error frame in a 32-bit
// identifier, the error classes in the identifier's low bits and the controller states of data
// byte 1, under the names the kernel gives them (linux/can.h, linux/can/error.h), which candump,
// can-utils' log converters and python-can read. The tool writes and reads them (dump, replay,
// stats, the filters); python/can_canhub/frames.py restates the ones it uses, and
// python/tests/test_protocol.py compares that copy with this file by name.
#pragma once

#include <cstdint>

inline constexpr uint32_t CAN_ERR_FLAG = 0x20000000;  // in a 32-bit identifier: an error frame
inline constexpr uint32_t CAN_ERR_MASK = 0x1FFFFFFF;  // the classes, below the flag
inline constexpr int CAN_ERR_DLC = 8;                 // an error frame always has 8 data bytes

// Error classes: bits of the identifier.
inline constexpr uint32_t CAN_ERR_TX_TIMEOUT = 0x001;
inline constexpr uint32_t CAN_ERR_LOSTARB = 0x002;  // lost arbitration, the bit in data[0]
inline constexpr uint32_t CAN_ERR_CRTL = 0x004;     // controller problem, the state in data[1]
inline constexpr uint32_t CAN_ERR_PROT = 0x008;     // protocol violation, detail in data[2..3]
inline constexpr uint32_t CAN_ERR_TRX = 0x010;      // transceiver status in data[4]
inline constexpr uint32_t CAN_ERR_ACK = 0x020;      // no acknowledgement on transmission
inline constexpr uint32_t CAN_ERR_BUSOFF = 0x040;
inline constexpr uint32_t CAN_ERR_BUSERROR = 0x080;
inline constexpr uint32_t CAN_ERR_RESTARTED = 0x100;  // the controller was restarted

// data[1] of a controller problem.
inline constexpr uint8_t CAN_ERR_CRTL_RX_OVERFLOW = 0x01;
inline constexpr uint8_t CAN_ERR_CRTL_TX_OVERFLOW = 0x02;
inline constexpr uint8_t CAN_ERR_CRTL_RX_WARNING = 0x04;
inline constexpr uint8_t CAN_ERR_CRTL_TX_WARNING = 0x08;
inline constexpr uint8_t CAN_ERR_CRTL_RX_PASSIVE = 0x10;
inline constexpr uint8_t CAN_ERR_CRTL_TX_PASSIVE = 0x20;
inline constexpr uint8_t CAN_ERR_CRTL_ACTIVE = 0x40;  // back to error active
