// A stand-in for a Java VM's library in the loader tests: it answers one created VM.
extern "C" __attribute__((visibility("default"))) int JNI_GetCreatedJavaVMs(void** vms, int count, int* found) {
  static int vm;
  if (count > 0 && vms) vms[0] = &vm;
  if (found) *found = 1;
  return 0;
}
