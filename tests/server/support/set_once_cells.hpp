#pragma once

// A service's cell already holding it, as the wiring leaves the cell once the service
// exists. A test names T when the cell holds a base or a const view of the target's type.

#include <memory>

#include "async/set_once_weak.hpp"

namespace kestrum::testing {

template <class T> std::shared_ptr<SetOnceWeak<T>> cell_of(const std::shared_ptr<T>& target) {
  auto cell = std::make_shared<SetOnceWeak<T>>();
  (void)cell->set(target);
  return cell;
}

} // namespace kestrum::testing
