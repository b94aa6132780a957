// Counts the heap allocations of the calling thread while a counter exists, so that a test can
// show a real-time path allocation-free.
#pragma once

#include <cstdint>

namespace tern::testing {

class AllocationCounter {
  public:
    AllocationCounter();
    ~AllocationCounter();
    AllocationCounter(const AllocationCounter&) = delete;
    AllocationCounter& operator=(const AllocationCounter&) = delete;

    // Allocations by this thread since the counter was made.
    uint64_t count() const;

    // False in sanitizer builds: their allocators cannot be replaced, so nothing is counted.
    static bool available();

  private:
    uint64_t start_;
};

}  // namespace tern::testing
