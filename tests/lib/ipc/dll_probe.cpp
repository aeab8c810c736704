// A library for the loader test to load: one procedure with a known answer.
extern "C" int kuvz_probe_answer(void) { return 4711; }
