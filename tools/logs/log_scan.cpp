// A candump log line as `canhub stats` takes it (tools/logs/log_scan.h): the tool's one log-line
// grammar, read_log_line, with the stamp in microseconds.
#include "tools/logs/log_scan.h"

#include <cstring>

bool scan_log_line(const char* line, LogEvent* event, SyntaxError* error) {
    *event = LogEvent{};
    LogLine read{};
    if (!read_log_line(line, &read, error)) return false;
    static_cast<WideFrame&>(*event) = read.frame;
    event->stamp_us = read.seconds * 1000000 + read.microseconds;
    std::memcpy(event->interface_name, read.interface_name, sizeof event->interface_name);
    event->direction = read.direction;
    return true;
}
