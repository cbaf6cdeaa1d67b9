// LeakSanitizer suppressions of the core tests. ONNX Runtime is not built
// with the sanitizers and drops one small allocation of its own for good
// (14 bytes, unreachable from any pointer we hold); only that library is
// excused, everything of ours is still checked.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }
