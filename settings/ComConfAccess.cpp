#include "settings/ComConfAccess.h"

#include "common/cmn_raii.h"
#include "common/eqpmng_cmn.h"
#include "common/eqpmng_if.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr std::size_t kPiece = 255; // 254 characters of a line and the terminator

struct FileCloser {
    void operator()(FILE* f) const noexcept { (void)std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Reads the first piece of the next line into buf, terminated; its length in *len (a NUL
// byte in the file does not end the line). *whole is false when the line goes on beyond
// the piece. False at the end of the file.
bool ReadPiece(FILE* f, char* buf, bool* whole, std::size_t* len = nullptr) noexcept
{
    std::size_t n = 0;
    int c = EOF;
    while (n + 1 < kPiece && (c = std::fgetc(f)) != EOF) {
        buf[n++] = static_cast<char>(c);
        if (c == '\n')
            break;
    }
    buf[n] = '\0';
    if (n == 0)
        return false;
    if (len)
        *len = n;
    *whole = c == '\n' || c == EOF;
    return true;
}

// Skips the rest of a long line; true if it ended with a newline.
bool SkipRest(FILE* f) noexcept
{
    int c;
    while ((c = std::fgetc(f)) != EOF)
        if (c == '\n')
            return true;
    return false;
}

// Copies the rest of a long line, its newline included.
bool CopyRest(FILE* in, FILE* out) noexcept
{
    int c;
    while ((c = std::fgetc(in)) != EOF) {
        if (std::fputc(c, out) == EOF)
            return false;
        if (c == '\n')
            break;
    }
    return true;
}

void StripEol(char* s) noexcept
{
    s[std::strcspn(s, "\r\n")] = '\0';
}

// A temporary file beside the target, removed unless committed.
class TempFile
{
  public:
    explicit TempFile(const char* target) : name_(std::string(target) + ".XXXXXX") {}
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile()
    {
        if (created_)
            (void)::unlink(name_.c_str());
    }
    int create() noexcept
    {
        const int fd = ::mkstemp(name_.data());
        created_ = fd >= 0;
        return fd;
    }
    const char* name() const noexcept { return name_.c_str(); }
    void committed() noexcept { created_ = false; }

  private:
    std::string name_;
    bool created_ = false;
};

void SyncDirectoryOf(const char* path) noexcept
{
    std::string dir(path);
    const std::size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash ? slash : 1);
    cmn::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd)
        (void)::fsync(fd.get());
}

int ReadJson(const char* path, const char* key, char* out, std::size_t outSize,
             bool followLinks) noexcept
{
    if (!path || !key || !out || outSize == 0)
        return -1;
    File f(ConfOpenRead(path, followLinks));
    if (!f)
        return -1;
    char line[kPiece];
    bool whole = true;
    while (ReadPiece(f.get(), line, &whole)) {
        if (!whole)
            (void)SkipRest(f.get());
        StripEol(line);
        if (line[0] == '#' || std::strlen(line) <= 4)
            continue;
        // Widths keep every field inside its buffer whatever the line holds.
        char k[kPiece];
        char v[kPiece];
        if (std::sscanf(line, "%*[^\"]\"%254[^\"]%*[^:]%*[^\"]\"%254[^\"]%*[^\n]", k, v) != 2 &&
            std::sscanf(line, "%*[^\"]\"%254[^\"]%*[^:]: %254[^,],%*[^\n]", k, v) != 2)
            continue;
        if (std::strcmp(k, key) == 0) {
            cmn::CopyText(out, outSize, v);
            return 0;
        }
    }
    return -1;
}

} // namespace

FILE* ConfOpenRead(const char* path, bool followLinks) noexcept
{
    if (!path)
        return nullptr;
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW);
    cmn::UniqueFd fd(::open(path, flags));
    if (!fd) {
        // A link where none may be, or a directory opened for reading: there is a file, and
        // it is not one we read.
        if (errno == ELOOP || errno == EISDIR)
            (void)EqpmngSetFailureInfo();
        return nullptr;
    }
    struct stat st = {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > CONF_FILE_MAX) {
        (void)EqpmngSetFailureInfo();
        return nullptr;
    }
    const int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0)
        return nullptr;
    FILE* f = ::fdopen(fd.get(), "r");
    if (f)
        (void)fd.release();
    return f;
}

int ConfReadJson(const char* path, const char* key, char* out, std::size_t outSize) noexcept
{
    return ReadJson(path, key, out, outSize, true);
}

int ConfReadJsonNoFollow(const char* path, const char* key, char* out, std::size_t outSize) noexcept
{
    return ReadJson(path, key, out, outSize, false);
}

int ConfRead(const char* path, const char* item, char* out, std::size_t outSize) noexcept
{
    if (!path || !item || !out || outSize == 0)
        return -1;
    File f(ConfOpenRead(path, true));
    if (!f)
        return -1;
    const std::size_t itemLen = std::strlen(item);
    char line[kPiece];
    bool whole = true;
    while (ReadPiece(f.get(), line, &whole)) {
        if (!whole)
            (void)SkipRest(f.get());
        if (line[0] == '#')
            continue;
        StripEol(line);
        SpcCut(line);
        if (std::strncmp(line, item, itemLen) == 0) {
            cmn::CopyText(out, outSize, line + itemLen);
            return 0;
        }
    }
    return -1;
}

int ConfWrite(const char* path, const char* item, const char* value) noexcept
{
    // A value must stay on its own line.
    if (!path || !item || !value || std::strpbrk(value, "\r\n"))
        return -1;
    File in(ConfOpenRead(path, true));
    struct stat st = {};
    if (!in || ::fstat(::fileno(in.get()), &st) != 0)
        return -1;

    TempFile tmp(path);
    cmn::UniqueFd fd(tmp.create());
    if (!fd || ::fchmod(fd.get(), st.st_mode & 07777) != 0)
        return -1;
    File out(::fdopen(fd.get(), "w"));
    if (!out)
        return -1;
    (void)fd.release();

    const std::size_t itemLen = std::strlen(item);
    bool replaced = false;
    bool ok = true;
    char line[kPiece];
    bool whole = true;
    std::size_t lineLen = 0;
    while (ok && ReadPiece(in.get(), line, &whole, &lineLen)) {
        char bare[kPiece];
        cmn::CopyText(bare, sizeof bare, line);
        StripEol(bare);
        const bool keep = line[0] == '#' || bare[0] == '\0';
        if (!keep) {
            SpcCut(bare);
            if (std::strncmp(bare, item, itemLen) == 0) {
                const bool newline =
                    whole ? std::memchr(line, '\n', lineLen) != nullptr : SkipRest(in.get());
                ok = std::fprintf(out.get(), "%s%s%s", item, value, newline ? "\n" : "") >= 0;
                replaced = true;
                continue;
            }
        }
        ok = std::fwrite(line, 1, lineLen, out.get()) == lineLen &&
             (whole || CopyRest(in.get(), out.get()));
    }
    if (!ok || std::ferror(in.get()) || !replaced)
        return -1;
    if (std::fflush(out.get()) != 0 || ::fsync(::fileno(out.get())) != 0)
        return -1;
    if (std::fclose(out.release()) != 0)
        return -1;
    if (std::rename(tmp.name(), path) != 0)
        return -1;
    tmp.committed();
    SyncDirectoryOf(path);
    return 0;
}
