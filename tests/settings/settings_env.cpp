#include "tests/settings/settings_env.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#ifdef QEL_TEST_ASAN
// The interpreter keeps a few blocks of its own past Py_Finalize; they are not ours to free.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libpython3\n";
}
#endif

namespace settings_test
{

void InterpreterEnv::SetUp()
{
    // Nothing may reach the device's settings directory, even before a fixture sets its own.
    char base[] = "/tmp/qel_settings_env.XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    base_ = base;
    setenv("QEL_CONFIG_DIR", base, 1);
    setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
    interp_.emplace();
    if (firstOnPath_) {
        PyRef path = PyRef::Borrow(PySys_GetObject("path"));
        PyRef dir = PyRef::Steal(PyUnicode_FromString(firstOnPath_));
        ASSERT_TRUE(path && dir && PyList_Insert(path.get(), 0, dir.get()) == 0);
    }
}

void InterpreterEnv::TearDown()
{
    interp_.reset();
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
}

void ConfigDirTest::SetUp()
{
    char tmpl[] = "/tmp/qel_settings.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Both sides: the C readers call getenv, the settings modules look at os.environ, which
    // the interpreter copied at start-up.
    setenv("QEL_CONFIG_DIR", tmpl, 1);
    PyExec(std::string("import os\nos.environ['QEL_CONFIG_DIR'] = '") + tmpl + "'\n");
}

void ConfigDirTest::TearDown()
{
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string TakePyError()
{
    if (!PyErr_Occurred())
        return "";
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyRef t = PyRef::Steal(type), v = PyRef::Steal(value), b = PyRef::Steal(tb);
    PyRef text = PyRef::Steal(v ? PyObject_Str(v.get()) : nullptr);
    const char* s = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    PyErr_Clear();
    return s ? s : "(unprintable exception)";
}

namespace
{

PyObject* MainDict()
{
    return PyModule_GetDict(PyImport_AddModule("__main__")); // borrowed
}

} // namespace

void PyExec(const std::string& code)
{
    PyRef r = PyRef::Steal(PyRun_String(code.c_str(), Py_file_input, MainDict(), MainDict()));
    if (!r)
        ADD_FAILURE() << "Python raised: " << TakePyError() << "\nin:\n" << code;
}

PyRef PyEval(const std::string& expr)
{
    PyRef r = PyRef::Steal(PyRun_String(expr.c_str(), Py_eval_input, MainDict(), MainDict()));
    if (!r)
        ADD_FAILURE() << "Python raised: " << TakePyError() << "\nin: " << expr;
    return r;
}

std::string ReadFile(const std::filesystem::path& p)
{
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void WriteFile(const std::filesystem::path& p, const std::string& text)
{
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
}

} // namespace settings_test
