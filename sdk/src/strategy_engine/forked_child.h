// A process forked while the engine has a start in hand (from the first step of a start-up taken
// until the last one given back: a start-up in progress, a run, research mode, and a Stop giving
// them back) holds a copy of it: the run, its lock, its host threads and its strategy belong to
// the parent. In such a child the engine ends nothing of the copy: no OnStop, no end-of-run line,
// no host shut down (its threads were not copied), no result database or lock touched. A Stop
// there (the child's exit hook on exit(), a Python child's sys.exit out of a callback, a binding's
// stop) only leaves the copied event loop, so the child's host call returns and the child ends as
// it meant to; a child forked in OnStop goes on from there with the same copy (the end-of-run line
// and the giving back stay the parent's); the child's exit() ends it at the engine's exit hook
// (EndCopy).
//
// A child forked at any other moment (before any start, after a Stop) is a process of its own: it
// may start a run or research mode of its own, and its exit runs the ordinary exit handlers. No
// thread-owning object the engine leaves between starts waits there for a thread of the parent:
// the logger's flusher is stopped around each fork (log/LogSpd.h), and an IPC client leaves a loop
// thread it did not start alone (httpipc/IPCClient.h).
#pragma once

#include <atomic>

namespace forkedchild {

// Watches the engine's flag "a start is in hand" (set once, by the engine's constructor): a child
// forked while it is true holds a copy. Registers the fork handler once; thread-safe.
void Watch(const std::atomic<bool>* startInHand);

// True in a child forked while the watched start was in hand (and in its own children).
bool HoldsCopy();

// Called by the engine's exit hook with the status given to exit(): in a child holding a copy,
// flushes the C streams and ends the process with that status at once. The exit handlers
// registered before the hook would end what belongs to the parent: they would write the parent's
// buffered log lines a second time and destroy objects whose threads exist only in the parent
// (the copied host, the data and trade modules). Elsewhere nothing.
void EndCopy(int status);

}  // namespace forkedchild
