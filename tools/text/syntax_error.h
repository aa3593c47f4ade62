// Why a text of the host tool was refused: the one-line reason every reader of its text library
// gives, and the kinds of frame that are written correctly but that the host frame cannot carry.
// Below every other file of the text library, so that each can include it and none runs back up.
#pragma once

#include <cstdint>

inline constexpr int syntax_message_size = 128;

// Frames that are written correctly but that the 12-byte host frame cannot carry without
// changing their meaning. A log replay skips and counts them; everything else refuses them.
enum FrameLimit : uint8_t {
    frame_carried = 0,
    limit_fd,               // CAN FD (ID##F...)
    limit_wide_identifier,  // identifier above FFFF
    limit_error_frame,      // the error-frame flag 20000000 in an 8-digit identifier
    limit_low_extended,     // 8-digit (extended) identifier at or below 7FF: would arrive as standard
    limit_remote_extended,  // remote request above 7FF: the driver sends remote requests as standard
    frame_limit_count,
};
// A few words for counts in summaries: "CAN FD", "identifier above FFFF", ...
const char* frame_limit_name(FrameLimit limit);

// Why a text was refused: one line without a newline or other control characters, naming the
// bad part. `limit` is frame_carried for text that is simply malformed.
struct SyntaxError {
    char text[syntax_message_size];
    FrameLimit limit;
};
