// Owning pointers for XCB replies (malloc'ed by XCB, freed with free).
#pragma once

#include <cstdlib>
#include <memory>

namespace tavro::helper {

template <class T>
struct XcbFree {
  void operator()(T* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, XcbFree<T>>;

}  // namespace tavro::helper
