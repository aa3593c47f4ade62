// dump's port arguments with candump's frame filters: which frames of a port are shown.
#pragma once

#include <cstdint>

#include "tools/text/frame_syntax.h"

// One port argument of dump in candump's syntax: "PORT" or "any" (all 16), optionally followed
// by comma-separated filters "ID:MASK" (passes when frame ID & MASK == ID & MASK) and "ID~MASK"
// (passes when they differ), ID and MASK hex. A frame passes when any filter passes, or every
// filter with the "j" flag; with no filter every frame passes. As in candump the frame's ID
// carries the extended flag 80000000 (identifiers above 7FF) and the remote flag 40000000, an
// 8-digit ID sets the extended flag, the inverse flag 20000000 in ID inverts the filter, and the
// error flag 20000000 in MASK is not compared. "#MASK" selects the error frames shown (those of
// any error class in MASK); without it every error frame is shown, unlike candump, so that a
// bus-off is never hidden from a log that was not asked to hide it.
inline constexpr int max_filters = 16;
struct FrameFilter {
    uint32_t identifier;
    uint32_t mask;
    bool inverted;
};
struct PortSpec {
    int port;  // -1 for "any"
    FrameFilter filters[max_filters];
    int filter_count;
    bool join;
    uint32_t error_mask;  // error classes shown, when error_mask_given
    bool error_mask_given;
};
bool parse_port_spec(const char* text, PortSpec* selection, SyntaxError* error);
bool filter_passes(const PortSpec& selection, const CanFrame& frame);
// Whether an error frame of these classes (tools/text/error_frames.h) is shown.
bool error_filter_passes(const PortSpec& selection, uint32_t error_classes);
