// A library that another test library finds beside itself ($ORIGIN).
extern "C" int kuvz_beside_answer(void) { return 4711; }
