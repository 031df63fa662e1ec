// A library for the loader tests: one exported function answering a build-time value.
extern "C" __attribute__((visibility("default"))) int qmx_testlib_value() { return QMX_TESTLIB_VALUE; }
