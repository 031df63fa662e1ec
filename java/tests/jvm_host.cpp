// qmx_jvm_host CLASSPATH LIBPATH MAINCLASS [ARGS...]: starts a Java VM through the invocation
// interface (with -Xcheck:jni) and runs MAINCLASS.main(ARGS). The engine takes the directory of
// the running executable as its installation when a run names none, so the engine tests that
// start it with "{}" run under this host, whose directory is a scratch installation in the build
// tree. Exit status: what the Java program gives to System.exit, else 0 (1 when main throws).
#include <jni.h>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s CLASSPATH LIBPATH MAINCLASS [ARGS...]\n", argv[0]);
    return 2;
  }
  std::string cp = std::string("-Djava.class.path=") + argv[1];
  std::string lp = std::string("-Djava.library.path=") + argv[2];
  std::vector<JavaVMOption> options(3);
  options[0].optionString = const_cast<char*>("-Xcheck:jni");
  options[1].optionString = cp.data();
  options[2].optionString = lp.data();
  JavaVMInitArgs args{};
  args.version = JNI_VERSION_1_8;
  args.nOptions = static_cast<jint>(options.size());
  args.options = options.data();
  args.ignoreUnrecognized = JNI_FALSE;

  JavaVM* vm = nullptr;
  JNIEnv* env = nullptr;
  if (JNI_CreateJavaVM(&vm, reinterpret_cast<void**>(&env), &args) != JNI_OK) {
    std::fprintf(stderr, "cannot start the Java VM\n");
    return 2;
  }
  std::string cls = argv[3];
  for (char& c : cls)
    if (c == '.') c = '/';
  int rc = 1;
  jclass main = env->FindClass(cls.c_str());
  jmethodID mid = main ? env->GetStaticMethodID(main, "main", "([Ljava/lang/String;)V") : nullptr;
  jclass stringClass = env->FindClass("java/lang/String");
  if (mid && stringClass) {
    jobjectArray jargs = env->NewObjectArray(argc - 4, stringClass, nullptr);
    for (int i = 4; jargs && i < argc; ++i) env->SetObjectArrayElement(jargs, i - 4, env->NewStringUTF(argv[i]));
    if (jargs) env->CallStaticVoidMethod(main, mid, jargs);
    rc = env->ExceptionCheck() ? 1 : 0;
  }
  if (env->ExceptionCheck()) env->ExceptionDescribe();
  vm->DestroyJavaVM();
  return rc;
}
