// The program's telephony thread: the liblinphone stack lives in a module beside the
// program, opened the first time SIP is enabled, so a unit with SIP disabled never maps it.
// The module stays open: the stack keeps threads and handlers of its own; the main thread
// gives its memory back by starting the program again in place once the thread has ended.
#include "sip_control/sip_app_if.h"
#include "sip_control/sip_log.h"
#include "sip_control/sip_semaphore_ringbuffer.h"

#include <array>
#include <cstdio>
#include <dlfcn.h>
#include <mutex>
#include <string_view>
#include <unistd.h>

namespace
{

using ThreadBody = void* (*)(void*);

constexpr const char* kModuleName = "sip_telephony.so";

// The module's path: the program's own folder, never one taken from the environment.
bool ModulePath(std::array<char, 4096>& path)
{
    std::array<char, 4096> self{};
    ssize_t n = readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (n <= 0)
        return false;
    self[static_cast<std::size_t>(n)] = '\0';
    std::string_view dir(self.data(), static_cast<std::size_t>(n));
    auto slash = dir.rfind('/');
    if (slash == std::string_view::npos)
        return false;
    int w = snprintf(path.data(), path.size(), "%.*s/%s", static_cast<int>(slash), dir.data(),
                     kModuleName);
    return w > 0 && static_cast<std::size_t>(w) < path.size();
}

std::mutex gLock;
ThreadBody gBody = nullptr;

ThreadBody OpenModule()
{
    std::lock_guard<std::mutex> hold(gLock);
    ThreadBody& body = gBody;
    if (body)
        return body;
    std::array<char, 4096> path{};
    if (!ModulePath(path)) {
        SIP_LOG(LOG_LV_ERR, "telephony module: the program's folder is unknown");
        return nullptr;
    }
    void* handle = dlopen(path.data(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        SIP_LOG(LOG_LV_ERR, "telephony module %s not opened: %s", path.data(), why ? why : "");
        return nullptr;
    }
    body = reinterpret_cast<ThreadBody>(dlsym(handle, kSipTelephonyEntry));
    if (!body)
        SIP_LOG(LOG_LV_ERR, "telephony module %s has no %s", path.data(), kSipTelephonyEntry);
    return body;
}

// The thread's start-up failed: said to the main thread as the stack's own failure is.
void ReportStartError()
{
    if (SipAppAttachShared() != 0)
        return;
    set_shm_value_for_others(SIP_SHM_KIND_SIP_APP_IF_START, 0, SIP_APP_IF_START_ERROR);
    SipWakeMain();
    SipAppDetachShared();
}

} // namespace

extern "C" bool SipTelephonyMapped() noexcept
{
    std::lock_guard<std::mutex> hold(gLock);
    return gBody != nullptr;
}

extern "C" void* sip_app_if_thread(void* arg)
{
    ThreadBody body = OpenModule();
    if (!body) {
        ReportStartError();
        return nullptr;
    }
    return body(arg);
}
