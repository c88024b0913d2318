#pragma once

#include <cstddef>
#include <string_view>

namespace pavrel::io {

// Writes all `size` bytes to `fd`, looping over short writes. A write interrupted by a signal
// is retried and a full non-blocking descriptor is waited on, because giving up half-way
// through a chunk would shift every later sample of a PCM stream. Any other error, or a write
// of 0 bytes, stops at once and drops the rest. Returns true when everything was written.
bool writeFully(int fd, const void* data, size_t size);

// Ends the process as the default action of SIGPIPE does, for a writer whose reader (the host)
// has closed the pipe (EPIPE). Needed because the write's own SIGPIPE may not do it: GIO
// ignores the signal process-wide, and libpulse's mainloop thread blocks every signal. The
// signal is sent to the process, so it ends even when the calling thread blocks it.
void endProcessOnBrokenPipe();

// Ends the process by `signal` as its default action would, whatever handler was installed
// for it, in the same way.
void endProcessBySignal(int signal);

// writeFully() to the host's pipe: when the host has closed it, ends the process as above.
void writeToHost(int fd, const void* data, size_t size);

// Writes `text` plus a line feed to standard error in one write call, so that lines from
// different threads never interleave. Failures are ignored.
void writeStderrLine(std::string_view text);

}  // namespace pavrel::io
