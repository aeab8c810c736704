// A library for the loader test whose answer comes from a library beside it, found there by
// its run path ($ORIGIN), as a site's library finds its own.
extern "C" int kuvz_beside_answer(void);
extern "C" int kuvz_probe_answer(void) { return kuvz_beside_answer() + 1; }
