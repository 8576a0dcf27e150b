#pragma once
// One visitor made of several lambdas, for std::visit.

namespace kovira {

template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

}  // namespace kovira
