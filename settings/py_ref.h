// Owner of one interpreter reference: every object the settings library takes is released
// on every path when its owner goes out of scope. Used from the interpreter's thread only.
#pragma once

#include <Python.h>
#include <utility>

namespace settings
{

class PyRef
{
  public:
    PyRef() = default;
    // Takes over a new reference (the result of a call that returns one); null is allowed.
    static PyRef Steal(PyObject* o) noexcept { return PyRef(o); }
    // Shares a borrowed reference by taking a reference of its own.
    static PyRef Borrow(PyObject* o) noexcept
    {
        Py_XINCREF(o);
        return PyRef(o);
    }

    PyRef(PyRef&& o) noexcept : o_(std::exchange(o.o_, nullptr)) {}
    PyRef& operator=(PyRef&& o) noexcept
    {
        if (this != &o)
            reset(std::exchange(o.o_, nullptr));
        return *this;
    }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    ~PyRef() { Py_XDECREF(o_); }

    PyObject* get() const noexcept { return o_; }
    explicit operator bool() const noexcept { return o_ != nullptr; }
    // Hands the reference on (for calls that steal one, e.g. PyTuple_SET_ITEM).
    PyObject* release() noexcept { return std::exchange(o_, nullptr); }
    void reset(PyObject* o = nullptr) noexcept
    {
        PyObject* old = std::exchange(o_, o);
        Py_XDECREF(old);
    }

  private:
    explicit PyRef(PyObject* o) : o_(o) {}
    PyObject* o_ = nullptr;
};

} // namespace settings
