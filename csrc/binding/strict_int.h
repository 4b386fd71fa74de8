// Integer arguments of the Python functions: a Python int or any object with __index__ (NumPy
// integers, 0-d integer tensors) within the signed 32-bit range. Floats of every kind (Python,
// NumPy, 0-d float tensors, Decimal) are refused rather than truncated, as is anything else. A
// refused argument raises TypeError naming the function and the argument and saying what it must
// be, before any host function runs.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tessvar {

// A string literal as a template argument: StrictInt<"forward", "iterations">.
template <std::size_t N>
struct Literal {
  constexpr Literal(const char (&text)[N]) { std::copy_n(text, N, chars); }
  char chars[N];
};

template <Literal Function, Literal Name>
struct StrictInt {
  int value;
  operator int() const { return value; }
};

// The value of `source` as a 32-bit int, or TypeError "function(): name must be ...".
inline int strict_int(pybind11::handle source, const char* function, const char* name) {
  namespace py = pybind11;
  const std::string argument = std::string(function) + "(): " + name;
  const std::string type = Py_TYPE(source.ptr())->tp_name;
  // Floats have no __index__; a 0-d float tensor has one that raises.
  if (PyFloat_Check(source.ptr()) || !PyIndex_Check(source.ptr()))
    throw py::type_error(argument + " must be an int, got " + type);
  const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(source.ptr()));
  if (!index) {
    const py::error_already_set why;
    throw py::type_error(argument + " must be an int, got " + type + " (" + why.what() + ")");
  }
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (overflow != 0 || number < INT32_MIN || number > INT32_MAX)
    throw py::type_error(argument + " must be within the signed 32-bit range (" +
                         std::to_string(INT32_MIN) + " to " + std::to_string(INT32_MAX) +
                         "), got " + py::str(index).cast<std::string>());
  return static_cast<int>(number);
}

}  // namespace tessvar

namespace pybind11 {
namespace detail {

template <tessvar::Literal Function, tessvar::Literal Name>
struct type_caster<tessvar::StrictInt<Function, Name>> {
  using Value = tessvar::StrictInt<Function, Name>;
  PYBIND11_TYPE_CASTER(Value, const_name("int"));

  bool load(handle source, bool /*convert*/) {
    if (!source) return false;
    value.value = tessvar::strict_int(source, Function.chars, Name.chars);
    return true;
  }

  static handle cast(Value source, return_value_policy, handle) {
    return PyLong_FromLong(source.value);
  }
};

}  // namespace detail
}  // namespace pybind11
