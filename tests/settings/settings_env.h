// Test support: one real interpreter per test binary, a fresh settings directory per test,
// and small helpers to talk to the interpreter directly.
#pragma once

#include "settings/common.h"
#include "settings/py_interpreter.h"
#include "settings/py_ref.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define QEL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QEL_TEST_ASAN 1
#endif
#endif

namespace settings_test
{

using settings::PyRef;

// Starts the interpreter before the first test and finalises it after the last. Bytecode
// caches are not written: the module folders belong to the source tree.
class InterpreterEnv : public ::testing::Environment
{
  public:
    explicit InterpreterEnv(const char* firstOnPath = nullptr) : firstOnPath_(firstOnPath) {}
    void SetUp() override;
    void TearDown() override;

  private:
    const char* firstOnPath_;
    std::filesystem::path base_;
    std::optional<settings::PyInterpreter> interp_;
};

// A fresh settings directory for every test, named by QEL_CONFIG_DIR, removed afterwards.
class ConfigDirTest : public ::testing::Test
{
  protected:
    void SetUp() override;
    void TearDown() override;
    std::filesystem::path dir_;
};

// Runs Python statements in __main__; the test fails with the exception's text if they raise.
void PyExec(const std::string& code);
// Evaluates a Python expression in __main__ (null and a test failure if it raises).
PyRef PyEval(const std::string& expr);
// The message of a pending exception (cleared), or "".
std::string TakePyError();

// An NGINFO that is always released.
struct NgGuard {
    NGINFO ng{};
    NgGuard() { InitNGInfo(&ng); }
    ~NgGuard() { FreePythonNGInfo(&ng); }
    NgGuard(const NgGuard&) = delete;
    NgGuard& operator=(const NgGuard&) = delete;
};

std::string ReadFile(const std::filesystem::path& p);
void WriteFile(const std::filesystem::path& p, const std::string& text);

} // namespace settings_test
