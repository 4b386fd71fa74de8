// Integer arguments of the Python functions: a Python int or any object with __index__ (NumPy
// integers, 0-d integer tensors) within the signed 32-bit range. Floats of every kind (Python,
// NumPy, 0-d float tensors, Decimal) are refused rather than truncated, as is anything else; a
// refused argument makes the call raise TypeError with the accepted signature.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

namespace tessvar {

struct StrictInt {
  int value;
  operator int() const { return value; }
};

}  // namespace tessvar

namespace pybind11 {
namespace detail {

template <>
struct type_caster<tessvar::StrictInt> {
  PYBIND11_TYPE_CASTER(tessvar::StrictInt, const_name("int"));

  bool load(handle source, bool /*convert*/) {
    // Floats have no __index__; a 0-d float tensor has one that raises.
    if (!source || PyFloat_Check(source.ptr()) || !PyIndex_Check(source.ptr())) return false;
    const object index = reinterpret_steal<object>(PyNumber_Index(source.ptr()));
    if (!index) {
      PyErr_Clear();
      return false;
    }
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow != 0 || number < INT32_MIN || number > INT32_MAX) return false;
    value.value = static_cast<int>(number);
    return true;
  }

  static handle cast(tessvar::StrictInt source, return_value_policy, handle) {
    return PyLong_FromLong(source.value);
  }
};

}  // namespace detail
}  // namespace pybind11
