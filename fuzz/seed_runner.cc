// Runs a fuzz target's entry point once over every file of a folder (or the files named), so the
// seed corpus is exercised by the ordinary test run, sanitizers included.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

static int RunFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
  return 1;
}

// A run over no input at all (an empty or missing corpus, a mistyped path) fails: it would
// pass without testing anything.
int main(int argc, char** argv) {
  int n = 0;
  for (int i = 1; i < argc; ++i) {
    struct stat st;
    if (stat(argv[i], &st) != 0) {
      std::fprintf(stderr, "no such seed file or folder: %s\n", argv[i]);
      return 2;
    }
    if (!S_ISDIR(st.st_mode)) {
      n += RunFile(argv[i]);
      continue;
    }
    DIR* d = opendir(argv[i]);
    if (!d) {
      std::fprintf(stderr, "cannot read the seed folder %s\n", argv[i]);
      return 2;
    }
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      n += RunFile(std::string(argv[i]) + "/" + e->d_name);
    }
    closedir(d);
  }
  std::printf("ran %d inputs\n", n);
  if (n == 0) {
    std::fprintf(stderr, "no seed inputs: nothing was tested\n");
    return 1;
  }
  return 0;
}
