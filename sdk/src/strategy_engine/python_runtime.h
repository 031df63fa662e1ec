// The Python interpreter of the host process, as the engine's live idle callback sees it.
#pragma once

// When the process carries an initialised Python interpreter and the calling thread holds its
// lock, releases the lock and takes it back at once, so that other Python threads get a turn.
// Otherwise does nothing. Never starts or ends an interpreter.
void YieldPythonInterpreter();
