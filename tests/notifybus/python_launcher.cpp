// The python3 command of the target, for a build whose interpreter cannot run here: the
// target's libpython behind a plain main, so a script runs on the same ABI as the libraries
// it loads.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

int main(int argc, char** argv)
{
    return Py_BytesMain(argc, argv);
}
