// vesk: the firmware engineer's command-line program.
#include <cstdio>
#include <cstring>

int main(int argc, char **argv) {
  std::fprintf(stderr, "usage: vesk <boot|pcd|fv> ...\n");
  return 2;
}
