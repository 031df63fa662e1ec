// Starting and stopping the engine of libqmxsdk.so from Java. Not locked: InitSDK, ExitSDK,
// JRPC::Create and SetStrategyEngine must not run at the same time (callers serialise them).
#pragma once

class IStrategyEngine;

// The engine InitSDK started (null when not started). Read by Java; set only through
// SetStrategyEngine.
extern IStrategyEngine* g_strategyEngin;

// 0 when the engine runs (started now or before: the texts are then ignored), -1 when Run gave
// no engine. Null texts are passed as "{}".
int InitSDK(const char* strategyInfoJson, const char* backtestParamsJson);
// Stops the engine InitSDK started; nothing when none.
void ExitSDK();
// Accepts only null (forget the engine) or the engine libqmxsdk.so holds; false, with nothing
// changed, for any other value.
bool SetStrategyEngine(IStrategyEngine* engine);
