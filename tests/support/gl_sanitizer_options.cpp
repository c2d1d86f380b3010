// Test programs that render through Mesa in their own process: LeakSanitizer's stop-the-world tracer now
// and then crashes at exit while Mesa's render threads run, so these programs check memory errors but not
// leaks. Sanitizer options from the environment still take precedence.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
