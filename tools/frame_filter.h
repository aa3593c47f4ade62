// dump's port arguments with candump's frame filters: which frames of a port are shown.
#pragma once

#include <cstdint>

#include "tools/frame_syntax.h"

// One port argument of dump in candump's syntax: "PORT" or "any" (all 16), optionally followed
// by comma-separated filters "ID:MASK" (passes when frame ID & MASK == ID & MASK) and "ID~MASK"
// (passes when they differ), ID and MASK hex. A frame passes when any filter passes, or every
// filter with the "j" flag; with no filter every frame passes.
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
};
bool parse_port_spec(const char* text, PortSpec* selection, SyntaxError* error);
bool filter_passes(const PortSpec& selection, const CanFrame& frame);
