// Second definition of next_probe (see next_first.cpp).
extern "C" __attribute__((visibility("default"))) int next_probe() {
  return 2;
}
