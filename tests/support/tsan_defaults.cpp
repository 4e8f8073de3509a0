// Built into every executable of the ThreadSanitizer tree (tests and the
// tools they start). The array framework's library is not instrumented:
// its threads hand results over through atomics the sanitizer cannot see,
// so what it does through intercepted calls (condition variables, memory
// copies) would read as races. The sanitizer leaves calls made from inside
// it alone; everything of ours, including our use of its results, stays
// checked.

extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libmlx.so\nrace:libmlx.so\n"; }
