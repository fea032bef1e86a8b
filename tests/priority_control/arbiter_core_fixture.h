// What every arbiter suite that runs the real arbiter shares: the test owns every peer's
// inbox, starts the arbiter through the wake-up, rewrites screens for it and reads the table
// dumps its handlers print.
#pragma once

#include "testkit/harness.h"

#include "clients/rcv_if/rcv_if.h"
#include "event_control/event_if.h"

#include <chrono>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>

namespace arbiter_core
{

using namespace harness;

inline constexpr const char* kArbiterProgram = "/home/root/QEL_R8KM/Application/prio_arbiter";
inline constexpr cmn_inbox_attr_s kOnvifPeerInbox{ONVIF_QUE_NAME, 10, 1024};

// The ACTIVE and WAIT rows of one table dump, by row label.
using Rows = std::map<std::string, int>;

class Core : public ::testing::Test
{
  protected:
    void OpenPeers()
    {
        events_ = std::make_unique<Inbox>(EVENT_QUE_ATTR);
        player_ = std::make_unique<Inbox>(RTPRCV_QUE_ATTR);
        monitor_ = std::make_unique<Inbox>(RTPMON_QUE_ATTR);
        sip_ = std::make_unique<Inbox>(SIP_QUE_ATTR);
        rtsp_ = std::make_unique<Inbox>(RTSP_QUE_ATTR);
        onvif_ = std::make_unique<Inbox>(kOnvifPeerInbox);
    }

    // Starts the arbiter and leads it through the wake-up until it reads its inbox; priorities
    // are read only at start.
    void Start()
    {
        arbiter_.reset();
        manager_.reset();
        dumps_.clear();
        manager_ = std::make_unique<DeviceManagerSide>();
        arbiter_ = std::make_unique<Daemon>(Daemon::Options{kArbiterProgram, {}, kAppDir, {}});
        ASSERT_TRUE(manager_->WakeUp());
        ASSERT_TRUE(events_->Expect(EVENT_KIND_PLAY_STATE)) << "no initial playing state";
    }

    void WriteScreen(const std::string& screen, const std::string& json)
    {
        files_.WriteScreen(screen, json);
    }

    // The rows of the next table dump that `handler` ends with.
    Rows LastDump(const std::string& handler)
    {
        static const std::regex row(R"(--- debug --- : kind:\s*(\S+), status:\s*(\d+))");
        int wanted = ++dumps_[handler];
        const std::string open = handler + " end >>>", close = handler + " end <<<";
        auto deadline = Clock::now() + 5s;
        for (;;) {
            auto lines = arbiter_->Lines();
            int seen = 0;
            for (std::size_t i = 0; i < lines.size(); ++i) {
                if (lines[i].find(close) == std::string::npos || ++seen < wanted)
                    continue;
                std::size_t j = i;
                while (j > 0 && lines[j].find(open) == std::string::npos)
                    --j;
                Rows rows;
                std::smatch mt;
                for (std::size_t k = j; k < i; ++k)
                    if (std::regex_search(lines[k], mt, row))
                        rows[mt[1]] = std::stoi(mt[2]);
                return rows;
            }
            if (Clock::now() > deadline) {
                ADD_FAILURE() << "no table dump " << wanted << " of " << handler;
                return {};
            }
            std::this_thread::sleep_for(5ms);
        }
    }

    bool NoPlay() { return player_->ExpectNone(RTPRCV_KIND_PLAY_START, 1ms); }

    SavedFiles files_;
    std::map<std::string, int> dumps_;
    std::unique_ptr<Inbox> events_, player_, monitor_, sip_, rtsp_, onvif_;
    std::unique_ptr<DeviceManagerSide> manager_;
    std::unique_ptr<Daemon> arbiter_;
};

} // namespace arbiter_core
