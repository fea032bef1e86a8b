#include "common/cmn_access.h"

#include "common/cmn_raii.h"
#include "common/eqpmng_cmn.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// The console posts settings notices and page commands (arbiter, SIP agent, monitor, RTSP
// agent, event daemon) and the restart request (device manager). The player's inbox and
// nvtd's are not among them.
constexpr std::array<std::string_view, 6> kPostersInboxes = {
    PRICTL_QUE_NAME, SIP_QUE_NAME, RTPMON_QUE_NAME, RTSP_QUE_NAME, EVENT_QUE_NAME, EQPMNG_QUE_NAME};

bool PostersGid(gid_t* gid) noexcept
{
    struct group gr {
    };
    struct group* found = nullptr;
    std::array<char, 4096> buf{};
    if (getgrnam_r(CMN_POSTER_GROUP, &gr, buf.data(), buf.size(), &found) != 0 || !found)
        return false;
    *gid = found->gr_gid;
    return true;
}

} // namespace

bool CmnPostersInbox(const char* name) noexcept
{
    if (!name)
        return false;
    for (std::string_view n : kPostersInboxes)
        if (n == name)
            return true;
    return false;
}

bool CmnGiveToPosters(int fd, mode_t mode) noexcept
{
    gid_t gid = 0;
    // Only root hands objects to a group; a test run by an ordinary account keeps its own.
    if (fd < 0 || geteuid() != 0 || !PostersGid(&gid))
        return false;
    if (fchown(fd, static_cast<uid_t>(-1), gid) != 0 || fchmod(fd, mode) != 0) {
        printf("%s: cannot give an object to group %s: %s\n", __func__, CMN_POSTER_GROUP,
               strerror(errno));
        return false;
    }
    return true;
}

bool CmnGiveSemToPosters(const char* name) noexcept
{
    // Where the C library keeps a named semaphore.
    std::array<char, CMN_NAME_SIZE + 16> path{};
    if (!name || name[0] != '/' ||
        snprintf(path.data(), path.size(), "/dev/shm/sem.%s", name + 1) >=
            static_cast<int>(path.size()))
        return false;
    cmn::UniqueFd fd(open(path.data(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    return fd && CmnGiveToPosters(fd.get(), 0660);
}
