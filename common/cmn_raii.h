// Owners for the POSIX handles the daemons hold. Non-copyable, movable, safe to destroy
// half-built; the creator of a named object also removes its name.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mqueue.h>
#include <semaphore.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

namespace cmn
{

// Closes its file descriptor on destruction. A negative value counts as empty, so the result of a
// failed open can be stored directly and then tested with bool.
class UniqueFd
{
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept
    {
        // Without this check a self-move would close the descriptor and leave the object empty.
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives up ownership without closing; the caller must close the returned descriptor.
    int release() { return std::exchange(fd_, -1); }
    // Closes the old descriptor before taking fd, so fd must not be the one already held: it would
    // be closed and then kept.
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            (void)::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// A message-queue descriptor; if `owned_name` is set the queue is unlinked on destruction.
class MqDesc
{
  public:
    MqDesc() = default;
    MqDesc(mqd_t d, std::string owned_name = {}) : d_(d), name_(std::move(owned_name)) {}
    MqDesc(MqDesc&& o) noexcept : d_(std::exchange(o.d_, (mqd_t)-1)), name_(std::move(o.name_))
    {
        // A moved-from string may still hold text, so it is cleared; otherwise the source's
        // destructor could unlink the new owner's queue.
        o.name_.clear();
    }
    MqDesc& operator=(MqDesc&& o) noexcept
    {
        if (this != &o) {
            reset();
            d_ = std::exchange(o.d_, (mqd_t)-1);
            name_ = std::move(o.name_);
            o.name_.clear();
        }
        return *this;
    }
    MqDesc(const MqDesc&) = delete;
    MqDesc& operator=(const MqDesc&) = delete;
    ~MqDesc() { reset(); }

    mqd_t get() const { return d_; }
    explicit operator bool() const { return d_ != (mqd_t)-1; }
    // Descriptor and name are released independently, so a name given along with a failed
    // descriptor is still unlinked. Clearing both makes a second call do nothing.
    void reset()
    {
        if (d_ != (mqd_t)-1)
            (void)::mq_close(d_);
        d_ = (mqd_t)-1;
        if (!name_.empty())
            (void)::mq_unlink(name_.c_str());
        name_.clear();
    }

  private:
    mqd_t d_ = (mqd_t)-1;
    std::string name_;
};

// Closes a named semaphore and, when given a name, unlinks it. Empty means SEM_FAILED, which
// sem_open returns on failure; a null pointer would count as held and be passed to sem_close.
class SemHandle
{
  public:
    SemHandle() = default;
    SemHandle(sem_t* s, std::string owned_name = {}) : s_(s), name_(std::move(owned_name)) {}
    SemHandle(SemHandle&& o) noexcept
        : s_(std::exchange(o.s_, SEM_FAILED)), name_(std::move(o.name_))
    {
        o.name_.clear();
    }
    SemHandle& operator=(SemHandle&& o) noexcept
    {
        if (this != &o) {
            reset();
            s_ = std::exchange(o.s_, SEM_FAILED);
            name_ = std::move(o.name_);
            // Needed for the same reason as in MqDesc: only one owner may unlink the name.
            o.name_.clear();
        }
        return *this;
    }
    SemHandle(const SemHandle&) = delete;
    SemHandle& operator=(const SemHandle&) = delete;
    ~SemHandle() { reset(); }

    sem_t* get() const { return s_; }
    explicit operator bool() const { return s_ != SEM_FAILED; }
    void reset()
    {
        if (s_ != SEM_FAILED)
            (void)::sem_close(s_);
        s_ = SEM_FAILED;
        if (!name_.empty())
            (void)::sem_unlink(name_.c_str());
        name_.clear();
    }

  private:
    sem_t* s_ = SEM_FAILED;
    std::string name_;
};

// Unmaps its region on destruction. The size must be the mapped length, since munmap is called
// with it; no name is kept, so removing one is left to others.
class Mapping
{
  public:
    Mapping() = default;
    Mapping(void* p, std::size_t n) : p_(p), n_(n) {}
    Mapping(Mapping&& o) noexcept : p_(std::exchange(o.p_, MAP_FAILED)), n_(o.n_) {}
    Mapping& operator=(Mapping&& o) noexcept
    {
        if (this != &o) {
            reset();
            p_ = std::exchange(o.p_, MAP_FAILED);
            n_ = o.n_;
        }
        return *this;
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() { reset(); }

    // mmap reports failure as MAP_FAILED, which is not null; translating it here lets callers of
    // get and as use a plain null test.
    void* get() const { return p_ == MAP_FAILED ? nullptr : p_; }
    template <typename T> T* as() const { return static_cast<T*>(get()); }
    void reset()
    {
        if (p_ != MAP_FAILED)
            (void)::munmap(p_, n_);
        p_ = MAP_FAILED;
    }

  private:
    void* p_ = MAP_FAILED;
    std::size_t n_ = 0;
};

// A command started with popen; closed (and so reaped) on every path.
class Pipe
{
  public:
    explicit Pipe(FILE* f) : f_(f) {}
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe() { close(); }
    FILE* get() const { return f_; }
    // Waits for the command and returns its pclose status. A second call returns -1, as f_ is null
    // by then. The destructor drops the status, so a caller that needs it must call close itself.
    int close()
    {
        int rc = -1;
        if (f_)
            rc = ::pclose(f_);
        f_ = nullptr;
        return rc;
    }

  private:
    FILE* f_;
};

// Copy at most size - 1 characters and always terminate.
inline void CopyText(char* dst, std::size_t size, const char* src)
{
    if (!dst || size == 0)
        return;
    // strnlen reads at most size - 1 characters, so src needs no terminator within that range.
    // With size 4, "abcdef" gives n = 3 and dst becomes "abc"; a null src gives an empty text.
    std::size_t n = src ? ::strnlen(src, size - 1) : 0;
    if (n)
        std::memcpy(dst, src, n);
    dst[n] = '\0';
}

} // namespace cmn
