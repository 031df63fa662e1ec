// Test switches of the data-center stand-in, read from the environment on every request (so a test
// may change them between calls of one process):
//
//   DATACENTER_RECORD=path     appends one line per request to path:
//                                FUNC type=T item=M size=N params=P data=HEX
//                              P is "NAME=VALUE" pairs joined by "&" in the message's name order,
//                              with every byte outside [A-Za-z0-9@_./:-] written as %XX; HEX is
//                              the request body.
//   DATACENTER_FORCE=ITEM,BYTES[,HEX]
//                              every answer is rewritten to item size ITEM and BYTES bytes of data:
//                              HEX repeated when given, else the answer's own bytes, cut or
//                              zero-padded to BYTES. Error number and text stay.
//   DATACENTER_FORCE_FUNC=name only answers of that function are rewritten.
//
// Nothing is recorded or rewritten when the variables are unset or empty; a malformed
// DATACENTER_FORCE rewrites nothing.
#pragma once

class IRPCMessage;

namespace dchooks {

// Appends the line of one request (null request: type, sizes 0). Never throws.
void Record(const char* func, IRPCMessage* request);

// Applies DATACENTER_FORCE to answer (which the caller keeps owning) and returns it. Never throws.
IRPCMessage* Force(const char* func, IRPCMessage* answer);

}  // namespace dchooks
