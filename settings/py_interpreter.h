// The embedded interpreter that hosts the web server's settings modules. One per process,
// started first in main and finalised last; used from the main thread only.
#pragma once

#include <Python.h>

namespace settings
{

void ForgetLabelObjects() noexcept;

class PyInterpreter
{
  public:
    PyInterpreter() { Py_Initialize(); }
    ~PyInterpreter()
    {
        if (Py_IsInitialized()) {
            ForgetLabelObjects();
            Py_Finalize();
        }
    }
    PyInterpreter(const PyInterpreter&) = delete;
    PyInterpreter& operator=(const PyInterpreter&) = delete;
};

} // namespace settings
