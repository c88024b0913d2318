#pragma once

#include "error.h"

namespace pavrel::sched {

// Moves the calling thread into the real-time round-robin class at a low priority, so that a
// busy desktop (a video call in a browser takes whole cores) cannot hold up the threads that
// take audio from the sound server or keep the mix's clock: a stream held up past its margin
// is a gap in the recording. Tries the scheduler directly (root, or a real-time priority
// limit), then RealtimeKit over the system bus as desktop audio clients do. Children do not
// inherit it. On failure the thread keeps its ordinary scheduling; the error says why.
Status promoteCurrentThreadToRealtime();

}  // namespace pavrel::sched
