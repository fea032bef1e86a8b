#include "tests/settings/settings_env.h"

namespace
{

// The stand-ins shadow every real settings module of the same name.
::testing::Environment* const kEnv =
    ::testing::AddGlobalTestEnvironment(new settings_test::InterpreterEnv(QEL_PYMODS_FAIL_DIR));

} // namespace
