// Line scanners for small text files: a value out of a JSON file written one entry per
// line, and the KEY=value lines of a daemon's own configuration file. Lines are judged by
// their first 254 characters; nothing read from a file can overrun a buffer.
#pragma once

#include <cstddef>
#include <cstdio>

extern "C" {

// The largest settings file a reader accepts.
constexpr long CONF_FILE_MAX = 4L * 1024 * 1024;

// Opens a settings file for reading without ever blocking: a FIFO, device, directory or a
// file over CONF_FILE_MAX is refused (null) and raises the failure flag, as a damaged file
// would; a missing file is null without the flag. With followLinks false a symbolic link
// is refused too. The caller closes the stream.
FILE* ConfOpenRead(const char* path, bool followLinks) noexcept;

// ConfReadJson that does not follow a symbolic link in place of the file.
int ConfReadJsonNoFollow(const char* path, const char* key, char* out,
                         std::size_t outSize) noexcept;

// Copies the value of the first line whose quoted key equals `key` into out (at most
// outSize - 1 characters, terminated). 0 when found; -1 for a null output, an unreadable
// file or an absent key (out untouched).
int ConfReadJson(const char* path, const char* key, char* out, std::size_t outSize) noexcept;
// Copies the rest of the first non-comment line that, without its spaces, starts with
// `item`. 0 when found, else -1 (out untouched).
int ConfRead(const char* path, const char* item, char* out, std::size_t outSize) noexcept;
// Replaces every line that, without its spaces, starts with `item` by item + value; the
// file is replaced as a whole (temporary file beside it, synced, renamed over it, mode
// kept). 0 if a line was replaced; -1 otherwise, the file then left as it was.
int ConfWrite(const char* path, const char* item, const char* value) noexcept;

} // extern "C"
