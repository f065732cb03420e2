#pragma once
// The one deleter for C handles: std::unique_ptr<X509, kx::Free<X509_free>> and the like. It adds
// nothing to the pointer's size and never throws.
namespace kx {

template <auto F>
struct Free {
  template <class T>
  void operator()(T* p) const noexcept {
    F(p);
  }
};

}  // namespace kx
