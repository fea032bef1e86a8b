// The running arbiter with the test standing in for its peers: it owns every peer's inbox,
// posts what the sniffers and the agents would post, and reads the playing state and the
// table dumps that follow each message.
#pragma once

#include "tests/priority_control/arbiter_core_fixture.h"

#include "clients/pri_if/pri_if.h"
#include "clients/rcv_if/rcv_if.h"
#include "event_control/event_if.h"

#include <array>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace harness;

namespace
{

constexpr const char* kAckFile = "/tmp/pri_process_reject_new_broadcasting_ack-for-debug.txt";
constexpr const char* kReception = "prictlRtpReception";
constexpr int ACTIVE = 2, WAIT = 3;

// What the player was asked.
struct PlayReq {
    int status;
    std::array<int, 4> address;
    int port, volume, payloadtype, delay;
    bool operator==(const PlayReq&) const = default;
};
std::ostream& operator<<(std::ostream& os, const PlayReq& p)
{
    return os << (p.status == 0 ? "start " : "stop ") << p.address[0] << "." << p.address[1] << "."
              << p.address[2] << "." << p.address[3] << ":" << p.port << " vol=" << p.volume
              << " pt=" << p.payloadtype << " delay=" << p.delay;
}
const PlayReq kStop{1, {255, 255, 255, 255}, -1, -1, -1, -1};
// A channel as its sniffer reports it: volume 55, payload type 0, delay 120.
PlayReq Reported(int ch)
{
    return {0, {239, 1, 1, ch}, 6000 + ch, 55, 0, 120};
}
// A channel resumed from the settings.
PlayReq Resumed(int ch, int codec)
{
    return {0, {239, 1, 1, ch}, 6000 + ch, 20, codec, 0};
}

using arbiter_core::Rows;

struct Outcome {
    event_msg_play_state_s state{};
    Rows rows; // the ACTIVE and WAIT rows after the handler
};

std::string Channels(const event_msg_play_state_s& s)
{
    std::string out;
    for (auto v : s.rcv_multicast)
        out += static_cast<char>('0' + v);
    return out;
}

class ArbiterPeers : public arbiter_core::Core
{
  protected:
    // The screens the suite runs with, written before the arbiter starts.
    virtual void SetUpScreens() = 0;
    // The peers that must have heard nothing when a test ends.
    virtual std::vector<Inbox*> SilentPeers() = 0;

    void SetUp() override
    {
        ASSERT_TRUE(InSandbox()) << "run through tools/unit";
        ResetUnitState();
        OpenPeers();
        SetUpScreens();
        Start();
    }
    void TearDown() override
    {
        arbiter_.reset();
        // A SetUp that failed half-way leaves some peers unopened.
        for (Inbox* peer : SilentPeers()) {
            if (peer) {
                EXPECT_TRUE(peer->ExpectNone(0, 1ms)) << peer->name();
            }
        }
        files_.Restore();
        ResetUnitState();
    }

    // A sniffer's report for channel ch, as Reported(ch) describes it.
    Outcome Report(int status, int ch, int priority = 0)
    {
        const unsigned char addr[4] = {239, 1, 1, static_cast<unsigned char>(ch)};
        EXPECT_EQ(PriCtlRTPReception(status, ch, priority, addr, 6000 + ch, 55, 0, 120), 0);
        return Handled(kReception);
    }

    // The playing state published after the message, and the table dumped by `handler`.
    Outcome Handled(const std::string& handler = "")
    {
        Outcome o;
        auto m = events_->Expect(EVENT_KIND_PLAY_STATE);
        EXPECT_TRUE(m) << "no playing state";
        if (m)
            memcpy(&o.state, m->data, sizeof o.state);
        if (!handler.empty())
            o.rows = LastDump(handler);
        return o;
    }

    // The next request to the player; the playing state that follows a message is sent last,
    // so once it has arrived every request of that message is already queued.
    std::optional<PlayReq> NextPlay()
    {
        auto m = player_->Expect(RTPRCV_KIND_PLAY_START, 1000ms);
        if (!m)
            return std::nullopt;
        rtprcv_msgdata_playstart_s p;
        memcpy(&p, m->data, sizeof p);
        return PlayReq{m->msg_type,   {p.address[0], p.address[1], p.address[2], p.address[3]},
                       p.port,        p.volume,
                       p.payloadtype, p.delay};
    }
};

} // namespace
