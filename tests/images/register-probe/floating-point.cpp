// Code that uses SSE, MMX and x87 registers on purpose: the image test's instruction
// check runs over this object and has to find each kind.
extern "C" {

double ProbeScale(double value, double factor) { return value * factor + 0.5; }

struct ProbeBlock {
  unsigned long long words[8];
};

void ProbeCopy(ProbeBlock *destination, const ProbeBlock *source) { *destination = *source; }

void ProbeMmx() { __asm__ volatile("pxor %%mm0, %%mm0\n\temms" ::: "memory"); }

unsigned ProbeMxcsr() {
  unsigned control;
  __asm__ volatile("stmxcsr %0" : "=m"(control));
  return control;
}

void ProbeX87() { __asm__ volatile("fninit\n\tfldz\n\tfstp %%st(0)" ::: "memory"); }

// Allowed with SSE disabled: the check must not report these.
void ProbeGeneral() { __asm__ volatile("pause\n\tsfence\n\tpopcnt %%rax, %%rax" ::: "rax", "memory"); }
}
