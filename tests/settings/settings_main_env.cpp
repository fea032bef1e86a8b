#include "tests/settings/settings_env.h"

namespace
{

// The real settings modules, found through PYTHONPATH.
::testing::Environment* const kEnv =
    ::testing::AddGlobalTestEnvironment(new settings_test::InterpreterEnv());

} // namespace
