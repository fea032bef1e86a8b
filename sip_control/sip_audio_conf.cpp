#include "sip_control/sip_audio_conf.h"

#include <fstream>
#include <glob.h>
#include <sstream>

namespace
{

// "plughw:0,0" and "default:CARD=Dev" pass; a space, slash or quote refuses the whole value, and
// so does an empty one.
bool PlainDevice(std::string_view v)
{
    if (v.empty())
        return false;
    for (char c : v) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == ':' || c == ',' || c == '.' || c == '_' || c == '=' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

// An absolute path of plain characters that cannot climb out of itself: no ".." part.
bool PlainPath(std::string_view v)
{
    if (v.empty() || v.front() != '/')
        return false;
    for (char c : v) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '/' || c == '.' || c == '_' || c == '-';
        if (!ok)
            return false;
    }
    for (std::string_view rest = v; !rest.empty();) {
        std::size_t slash = rest.find('/');
        if (rest.substr(0, slash) == "..")
            return false;
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    }
    return true;
}

bool Blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && Blank(s.back()))
        s.remove_suffix(1);
    while (!s.empty() && Blank(s.front()))
        s.remove_prefix(1);
    return s;
}

} // namespace

SipAudioConf SipParseAudioConf(std::string_view text, bool hasSoundCard)
{
    SipAudioConf c;
    std::string_view output = "auto", device, dir, mic;
    bool haveDevice = false, haveDir = false, haveMic = false;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        line = Trim(line);
        if (line.empty() || line.front() == '#')
            continue;
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            continue;
        std::string_view key = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
        if (key == "OUTPUT")
            output = value;
        else if (key == "ALSA_DEVICE")
            device = value, haveDevice = true;
        else if (key == "FILE_DIR")
            dir = value, haveDir = true;
        else if (key == "SIP_MIC_FILE")
            mic = value, haveMic = true;
    }
    // The last line of a key counts; a value that cannot be used leaves the default.
    if (haveDevice && PlainDevice(device))
        c.alsaDevice = std::string(device);
    if (haveDir && PlainPath(dir))
        c.fileDir = std::string(dir);
    if (haveMic && PlainPath(mic))
        c.micFile = std::string(mic);
    if (output == "alsa")
        c.output = SipAudioOutput::Alsa;
    else if (output == "file")
        c.output = SipAudioOutput::File;
    else if (output == "null")
        c.output = SipAudioOutput::Null;
    else
        c.output = hasSoundCard ? SipAudioOutput::Alsa : SipAudioOutput::File;
    return c;
}

SipAudioConf SipReadAudioConf(const char* path)
{
    std::string text;
    if (std::ifstream in{path}) {
        std::ostringstream ss;
        ss << in.rdbuf();
        text = ss.str();
    }
    // Playback devices end in "p", as in pcmC0D0p; a card that can only capture does not count.
    glob_t g{};
    bool card = glob("/dev/snd/pcmC*D*p", 0, nullptr, &g) == 0 && g.gl_pathc > 0;
    globfree(&g);
    return SipParseAudioConf(text, card);
}
