// What `canhub top` shows, made from its model (tools/view/view_model.h): the full-screen view drawn
// into a frame buffer (tools/view/screen.h), and the plain summary line per port for output that is
// no terminal. Pure functions of the model, the view's settings and the time, so the tests read
// the cells and lines exactly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tools/view/screen.h"
#include "tools/view/view_model.h"

struct ViewSettings {
    ViewSort sort;
    bool paused;
    bool help;
    double refresh_hz;
    const char* bitrate;  // the bit-rate word the ports were opened at
};

// The keys, as the help lists them and the footer names them.
inline constexpr char view_key_quit = 'q';
inline constexpr char view_key_sort = 's';
inline constexpr char view_key_clear = 'c';
inline constexpr char view_key_pause = 'p';
inline constexpr char view_key_help = 'h';

// Fills the screen's next frame (its size already set).
void view_draw(const ViewModel& model, const ViewSettings& settings, int64_t now_ns, Screen& screen);
// "port0 500K: 4268.0 frames/s, load 45.1% (53.0% with worst-case stuffing), 12345 frames,
// 12 identifiers, lost 0, condition none" for one open port, over the latest interval.
int view_summary_line(const ViewModel& model, int port, const char* bitrate, int64_t now_ns, char* out,
                      size_t size);
