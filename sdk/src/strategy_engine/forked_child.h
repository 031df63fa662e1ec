// A process forked while the engine holds a start (a run, or research mode) holds a copy of it:
// the run, its lock, its host threads and its strategy belong to the parent. In such a child the
// engine ends nothing of the copy: no OnStop, no end-of-run line, no host shut down (its threads
// were not copied), no result database or lock touched. A Stop there (the child's exit hook on
// exit(), a Python child's sys.exit out of a callback, a binding's stop) only leaves the copied
// event loop, so the child's host call returns and the child ends as it meant to; the child's
// exit() ends it at the engine's exit hook (EndCopy).
#pragma once

#include <atomic>

namespace forkedchild {

// Watches the engine's flag "a start is held" (set once, by the engine's constructor): a child
// forked while it is true holds a copy. Registers the fork handler once; thread-safe.
void Watch(const std::atomic<bool>* startHeld);

// True in a child forked while the watched start was held (and in its own children).
bool HoldsCopy();

// Called by the engine's exit hook with the status given to exit(): in a child holding a copy,
// flushes the C streams and ends the process with that status at once. The exit handlers
// registered before the hook would wait for threads that exist only in the parent (the logger's
// flusher: its destructor waits on a condition the parent's thread was waiting on when the child
// was forked) and would write the parent's buffered log lines a second time. Elsewhere nothing.
void EndCopy(int status);

}  // namespace forkedchild
