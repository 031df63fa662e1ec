// The forced unwind that ends a thread (pthread_exit, and the Python interpreter's way of ending a
// thread that asks for the lock of a finalising interpreter) runs the thread's catch (...)
// handlers; one that does not rethrow it aborts the process ("FATAL: exception not rethrown").
#pragma once

#include <exception>

namespace qmx {

// Called first in a catch (...) handler on a thread that may call into Python (or anything that
// may end the thread): rethrows the exception being handled unless it is a C++ exception. The
// forced unwind is not one (std::current_exception answers null for it); catching it by type,
// abi::__forced_unwind&, would bind a reference to no object.
inline void RethrowForcedUnwind() {
  if (!std::current_exception()) throw;
}

}  // namespace qmx
