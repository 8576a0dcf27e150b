/*
 * Lets database code write kovira::Expected as Result; both name the same type.
 */
#pragma once
#include "kovira/expected.hpp"

namespace kovira::db {

template <class T, class E>
using Result = ::kovira::Expected<T, E>;

}  // namespace kovira::db
