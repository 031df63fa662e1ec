// Two operations of svc::IRunTime that the host object answers from its own state: GetValue (host
// facts by key) and PushData (a message to the host's push target). Kept apart from the host
// object so they can be tested alone; the host forwards to them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "svc/svc_interface.h"

// GetValue: key 0 the wall clock (wallNowMs, milliseconds since 1970) in whole seconds times 1000;
// 10 -> 4096; 11 -> 0; 12 -> 1; 101 the host's start time (wall clock at construction) in whole
// seconds times 1000; any other key 0.
int64_t HostValue(int key, int64_t hostStartMs, int64_t wallNowMs);
// ms rounded down to a whole second (ms - ms mod 1000, also for times before 1970).
int64_t WholeSecondMs(int64_t ms);

// The host's push target: (value1, value2, error buffer, buffer length, message) -> result.
using PushHandle = std::function<int(intptr_t, intptr_t, char*, size_t, SmartPtr<IRPCMessage>)>;

// Bounds of a pushed message: parameters taken from the iterator, and the function name.
inline constexpr size_t kMaxPushParams = 65536;
inline constexpr size_t kMaxPushFuncNameLen = 4096;

// PushData: without a handle "m_ipcPushHandle == nullptr" goes into err and the result is -1.
// Otherwise a new message gets the iterator's parameters (when iter and iterStart are both
// non-null: each call answers one key/value pair and the next iterator; the pair of the call that
// answers null is still set), a copy of the data (dataSize bytes; item size 0), "DataAttr" (the
// attribute as an unsigned decimal), "Push_Flag" = "1" and the function name (funcNameLen bytes;
// it need not end with a zero). The handle receives value1, value2, err, len and the message; its
// result is returned. -1 with a text in err when the iterator answers more than kMaxPushParams
// pairs, a pair or the name is malformed, or memory runs out; nothing is pushed then.
int PushDataTo(const PushHandle& handle, char* err, size_t len, PushParamIterator iter, void* iterContext,
               void* iterStart, const void* data, size_t dataSize, uint64_t dataAttr, const char* funcName,
               size_t funcNameLen, intptr_t value1, intptr_t value2);
