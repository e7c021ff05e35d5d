// What the program takes from the C++ runtime, in its own terms. The program
// is built without exceptions: nothing is ever thrown or caught. Memory that
// can't be had is a failure, reported like any other (in file mode once the
// step at work can stop, from a reserve kept for that); so are the few
// conditions the library would throw for (a length past what can be held),
// which code built without exceptions hands to the library's std::__throw_*
// functions.
// Defined here, they take the place of the library's throwing ones and keep
// the exception machinery (unwinder, terminate handler, demangler: most of
// the runtime's code) out of the program, and out of every start of it,
// which for a little data is most of a run. Should the library ever need
// one that is not here, the link fails on a second definition of the
// others, rather than quietly taking the machinery back in.

#include <cstdlib>
#include <new>

#include "gzpress.h"

void* operator new(std::size_t size) { return memory_or_end(size); }

void* operator new[](std::size_t size) { return operator new(size); }

void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t /*size*/) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::size_t /*size*/) noexcept {
  std::free(memory);
}

// The library declares these (bits/functexcept.h); their names and the
// variadic form of the last one are its own.
// NOLINTBEGIN(cert-dcl58-cpp,cert-dcl50-cpp)
namespace std {

void __throw_bad_alloc() { fatal("out of memory"); }
void __throw_bad_array_new_length() { fatal("out of memory"); }
void __throw_length_error(const char* /*what*/) { fatal("out of memory"); }
// These two are checks the program's code never fails; should one fail,
// the library's text says which.
void __throw_logic_error(const char* what) { fatal(what); }
void __throw_out_of_range_fmt(const char* format, ...) { fatal(format); }

}  // namespace std
// NOLINTEND(cert-dcl58-cpp,cert-dcl50-cpp)
