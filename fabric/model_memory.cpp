#include "fabric/model_memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace {

constexpr size_t kLargePage = size_t{2} << 20;
// Below this the faults are too few to matter.
constexpr size_t kSmallestInput = size_t{32} << 20;
// Model and tables take well under a tenth of the text they are read from;
// a sixteenth of it covers the largest fabrics measured.
constexpr unsigned kInputPerModelByte = 16;
constexpr size_t kMostAhead = size_t{1} << 30;
// Kept below the threshold where malloc maps a block of its own, so that the
// blocks come from the heap's top.
constexpr size_t kProbeBlock = 96 << 10;

}  // namespace

size_t inputBytes(const std::vector<std::string>& paths) {
  size_t total = 0;
  for (const std::string& path : paths) {
    struct stat st;
    if (!path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      total += static_cast<size_t>(st.st_size);
  }
  return total;
}

void prepareModelMemory(size_t bytes) {
  if (bytes < kSmallestInput) return;
  const size_t ahead = std::min(bytes / kInputPerModelByte + 4 * kLargePage, kMostAhead);
  // One heap for every thread, so that the tables the reader's threads build
  // land in the prepared part too; blocks up to 32 MB from the heap rather
  // than mapped one by one; and freed space kept rather than handed back and
  // faulted in again by the next phase.
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(std::min<size_t>(ahead, INT32_MAX)));
  mallopt(M_TOP_PAD, static_cast<int>(std::min<size_t>(ahead, INT32_MAX)));

  // The next block that does not fit the heap's free top grows the heap by
  // the pad; take blocks until it has grown, then give them back.
  char* const before = static_cast<char*>(sbrk(0));
  if (before == reinterpret_cast<char*>(-1)) return;
  void* blocks[64];
  unsigned taken = 0;
  while (taken < 64 && static_cast<char*>(sbrk(0)) == before)
    if (!(blocks[taken++] = malloc(kProbeBlock))) break;
  char* const after = static_cast<char*>(sbrk(0));
  for (unsigned i = 0; i < taken; ++i) free(blocks[i]);
  if (after <= before) return;

  // Large pages only where whole ones fit; the kernel may still decline.
  const uintptr_t from = (reinterpret_cast<uintptr_t>(before) + kLargePage - 1) & ~(kLargePage - 1);
  const uintptr_t to = reinterpret_cast<uintptr_t>(after) & ~(kLargePage - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}
