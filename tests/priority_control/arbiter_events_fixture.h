// The running arbiter with the test standing in for every peer, for the pattern, BGM and
// playing-state suites. BGM patterns play through the unit's real scripts and GStreamer into
// WAV files, and their end comes back through the real bgm_status_cmd.
#pragma once

#include "tests/priority_control/arbiter_core_fixture.h"

#include "clients/Process_if/Process_if.h"
#include "clients/pri_if/pri_if.h"
#include "clients/rcv_if/rcv_if.h"
#include "clients/sip_if/sip_if.h"
#include "event_control/event_if.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace events_test
{

using namespace harness;

inline constexpr const char* kStopScript = "/home/root/QEL_R8KM/Application/audioshell/stop_bgm.sh";
inline constexpr const char* kOutputConf = "/etc/qel/audio/output.conf";
inline constexpr const char* kPlayed = "/tmp/bgm_out";
inline constexpr const char* kMedia = "/tmp/media";
inline constexpr const char* kBgmOp = "prictlInternalBgmPatternPriorityControl";
inline constexpr const char* kBgmNotice = "prictlRecvNotifyBgmStatus";
inline constexpr const char* kReception = "prictlRtpReception";
inline constexpr int INACTIVE = 1, ACTIVE = 2, WAIT = 3;

using arbiter_core::Rows;

// A 440 Hz sine of the given length and amplitude (0..1) as 16-bit mono WAV. Generated under a
// plain name and then copied, so that any name can be made.
inline void MakeWav(const std::string& path, double seconds, double amplitude = 0.5)
{
    const std::string tmp = std::string(kMedia) + "/.gen.wav";
    int buffers = static_cast<int>(std::lround(seconds * 100));
    ASSERT_EQ(RunProgram("/usr/bin/gst-launch-1.0",
                         {"-q", "audiotestsrc", "wave=sine", "freq=440",
                          "volume=" + std::to_string(amplitude), "samplesperbuffer=160",
                          "num-buffers=" + std::to_string(buffers), "!",
                          "audio/x-raw,format=S16LE,rate=16000,channels=1", "!", "wavenc", "!",
                          "filesink", "location=" + tmp}),
              0);
    std::string bytes = ReadFile(tmp);
    ASSERT_FALSE(bytes.empty());
    WriteFile(path, bytes);
    ASSERT_EQ(ReadFile(path).size(), bytes.size()) << path;
    unlink(tmp.c_str());
}

struct Wav {
    int format = 0, channels = 0, rate = 0, bits = 0;
    double seconds = 0;
    int peak = 0; // largest absolute 16-bit sample
};

// The format, length and peak of a PCM WAV file as the player wrote it.
inline std::optional<Wav> ReadWav(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0)
        return std::nullopt;
    auto u16 = [&](std::size_t o) { return int(std::uint8_t(b[o]) | std::uint8_t(b[o + 1]) << 8); };
    auto u32 = [&](std::size_t o) {
        return std::uint32_t(u16(o)) | std::uint32_t(u16(o + 2)) << 16;
    };
    Wav w;
    for (std::size_t o = 12; o + 8 <= b.size();) {
        std::string id = b.substr(o, 4);
        std::size_t n = u32(o + 4), body = o + 8;
        if (id == "fmt " && body + 16 <= b.size()) {
            w.format = u16(body);
            w.channels = u16(body + 2);
            w.rate = static_cast<int>(u32(body + 4));
            w.bits = u16(body + 14);
        } else if (id == "data") {
            n = std::min(n, b.size() - body);
            if (w.bits != 16 || w.channels < 1 || w.rate < 1)
                return std::nullopt;
            w.seconds = double(n) / (w.rate * w.channels * 2);
            for (std::size_t i = body; i + 1 < body + n; i += 2)
                w.peak = std::max(w.peak, std::abs(int(std::int16_t(u16(i)))));
            return w;
        }
        o = body + n + (n & 1);
    }
    return std::nullopt;
}

// The WAV files the player has written, oldest name first.
inline std::vector<std::string> PlayedFiles()
{
    std::vector<std::string> out;
    if (DIR* d = opendir(kPlayed)) {
        while (dirent* e = readdir(d))
            if (std::string n = e->d_name; n.size() > 4 && n.compare(n.size() - 4, 4, ".wav") == 0)
                out.push_back(std::string(kPlayed) + "/" + n);
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

inline std::vector<std::string> Matching(const std::vector<std::string>& lines,
                                         const std::string& text)
{
    std::vector<std::string> out;
    for (auto& l : lines)
        if (l.find(text) != std::string::npos)
            out.push_back(l);
    return out;
}

class EventsArbiter : public arbiter_core::Core
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(InSandbox()) << "run through tools/unit";
        ResetUnitState();
        OpenPeers();
        files_.Write(kOutputConf, std::string("OUTPUT=file\nFILE_DIR=") + kPlayed + "\n");
        RunProgram("/bin/rm", {"-rf", kPlayed, kMedia});
        mkdir(kMedia, 0755);
    }
    void TearDown() override
    {
        // A BGM still playing must not report into the next test's arbiter.
        RunProgram("/bin/sh", {kStopScript});
        arbiter_.reset();
        manager_.reset();
        files_.Restore();
        ResetUnitState();
    }

    // The playing state published after the next handled message. A BGM stop runs the stop
    // script inside the handler, which may take its own bounds (2 s for a start under way, 5 s
    // for the player) before the arbiter answers: wait well past them.
    event_msg_play_state_s State(std::chrono::milliseconds timeout = 20000ms)
    {
        event_msg_play_state_s s{};
        auto m = events_->Expect(EVENT_KIND_PLAY_STATE, timeout);
        EXPECT_TRUE(m) << "no playing state";
        if (m)
            memcpy(&s, m->data, sizeof s);
        return s;
    }

    // Pattern request through the event daemon's client, and the state that follows it.
    event_msg_play_state_s StartPattern(unsigned pattern, int levelType = -1, int levelState = 1)
    {
        EXPECT_EQ(PriCtlStartPlayPattern(pattern, 0, levelType, levelState, 0), 0);
        return State();
    }
    event_msg_play_state_s StopPattern(unsigned pattern, int levelType = -1)
    {
        EXPECT_EQ(PriCtlEndPlayPattern(pattern, 0, levelType, 0, 0), 0);
        return State();
    }

    // A sniffer's report for channel ch (address 239.1.1.ch, port 6000 + ch).
    event_msg_play_state_s Reception(int status, int ch)
    {
        const unsigned char addr[4] = {239, 1, 1, static_cast<unsigned char>(ch)};
        EXPECT_EQ(PriCtlRTPReception(status, ch, 0, addr, 6000 + ch, 55, 0, 120), 0);
        return State();
    }
    // The next request to the player: 0 start (with the channel's port), 1 stop.
    std::optional<std::pair<int, int>> NextPlay(std::chrono::milliseconds timeout = 1000ms)
    {
        auto m = player_->Expect(RTPRCV_KIND_PLAY_START, timeout);
        if (!m)
            return std::nullopt;
        rtprcv_msgdata_playstart_s p;
        memcpy(&p, m->data, sizeof p);
        return std::make_pair(int(m->msg_type), p.port);
    }
    // The ACTIVE and WAIT rows of the next table dump that `handler` ends with.
    Rows Dump(const std::string& handler) { return LastDump(handler); }

    std::size_t Count(const std::string& text) const
    {
        return Matching(arbiter_->Lines(), text).size();
    }
    // Log lines reach us a little after the state that follows them: waits (10 s at most, which
    // only a failing run spends) for n lines with the text; true if there are exactly n.
    bool WaitCount(const std::string& text, std::size_t n)
    {
        auto deadline = Clock::now() + 10s;
        while (Count(text) < n && Clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        return Count(text) == n;
    }

    // The start commands the arbiter ran so far, once there are at least `atLeast`.
    std::vector<std::string> Starts(std::size_t atLeast = 0)
    {
        static const std::string kExec =
            "exec : sh /home/root/QEL_R8KM/Application/audioshell/start_bgm.sh";
        (void)WaitCount(kExec, atLeast);
        return Matching(arbiter_->Lines(), kExec);
    }
};

} // namespace events_test
