// The SIP agent run as the device manager runs it, over the stand-in telephony thread;
// the test owns the arbiter's inbox and plays the device manager's handshake.
#pragma once

#include "testkit/harness.h"
#include "tests/sip_control/fake_sip_app.h"

#include "clients/pri_if/pri_if.h"
#include "clients/sip_if/sip_if.h"
#include "sip_control/SipEventTbl.h"
#include "sip_control/sip_semaphore_ringbuffer.h"

#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <regex>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <gtest/gtest.h>

namespace siptest
{

using namespace harness;

inline constexpr const char* kSipConf = "/home/root/QEL_R8KM/Application/SipSever.conf";

// What the arbiter heard: a state notification, a command answer, or nothing.
constexpr int kNone = -1;

class AgentTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(InSandbox());
        ResetUnitState();
        arbiter_ = std::make_unique<Inbox>(PRICTL_QUE_ATTR);
        savedConf_ = ReadFile(kSipConf);
    }

    void TearDown() override
    {
        if (agent_ && !agent_->WaitExit(0ms)) {
            auto m = MakeMsg(SIP_MSG_KIND_EXIT);
            (void)Post(SIP_QUE_NAME, m);
            if (!agent_->WaitExit(5000ms))
                agent_->Signal(SIGKILL);
        }
        agent_.reset();
        manager_.reset();
        for (auto& [path, content] : saved_)
            WriteFile(path, content);
        WriteFile(kSipConf, savedConf_);
        ResetUnitState();
    }

    // Changes keys of the SIP settings screen (values as JSON text).
    void SipSettings(const std::map<std::string, std::string>& values) { Screen("SIP", values); }
    void Screen(const std::string& screen, const std::map<std::string, std::string>& values)
    {
        std::string path = "/mnt/data/config/Config_" + screen + ".json";
        if (!saved_.count(path))
            saved_[path] = ReadFile(path);
        std::string json = ReadFile(path);
        for (auto& [k, v] : values) {
            std::regex line("\"" + k + "\": [^,\\n]*");
            std::smatch m;
            ASSERT_TRUE(std::regex_search(json, m, line)) << k;
            json = m.prefix().str() + "\"" + k + "\": " + v + m.suffix().str();
        }
        WriteFile(path, json);
    }

    // Starts the agent and leads it through the wake-up up to its receive loop.
    void Start(std::map<std::string, std::string> env = {}, bool expectLoop = true)
    {
        env.emplace("EQPMNG_HANDSHAKE_TIMEOUT", "5");
        manager_ = std::make_unique<DeviceManagerSide>();
        agent_ = std::make_unique<Daemon>(
            Daemon::Options{SIP_AGENT_FAKE,
                            {"3", "1", "PA-Unit", "1", "192.168.10.50", "02-00-00-00-00-32"},
                            kAppDir,
                            env});
        ASSERT_TRUE(manager_->WakeUp());
        if (!expectLoop)
            return;
        ASSERT_TRUE(agent_->WaitLine("mq_receive wait"));
        for (unsigned flag : {PRICTL_SIP_FLAG_BROADCAST, PRICTL_SIP_FLAG_TALK}) {
            auto m = arbiter_->Expect(PRICTL_MSG_KIND_SIP_REG_INFO);
            ASSERT_TRUE(m) << "no registration state " << flag;
            prictl_msg_sip_reg_info_s r{};
            std::memcpy(&r, m->data, sizeof r);
            EXPECT_EQ(r.sipFlag, flag);
            EXPECT_EQ(r.sipState, PRICTL_SIP_REG_STATE_BLANK);
            regInfo_.push_back(r);
        }
        auto c = arbiter_->Expect(PRICTL_MSG_KIND_SIP_CONNECT_INFO);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->data[0], 0) << "no party is connected at the start";
    }

    void Fake(std::uint32_t kind, std::uint16_t value, std::uint8_t d0 = 0)
    {
        Fake(kind, value, std::string(1, static_cast<char>(d0)));
    }
    void Fake(std::uint32_t kind, std::uint16_t value, const std::string& data)
    {
        std::string done =
            "FAKE control " + std::to_string(kind) + " " + std::to_string(value) + " done";
        int before = Count(done);
        auto m = MakeMsg(kind, value, data.data(), data.size());
        ASSERT_EQ(Post(FAKE_CTRL_QUEUE, m), 0);
        ASSERT_TRUE(WaitCount(done, before + 1));
    }

    // Forces a state (-1: none) and injects an event through the test command.
    void Inject(int state, int event)
    {
        sip_msg_Test_info_s t{state, event};
        ASSERT_EQ(SipPriCtlSendMsgTestInfo(&t), 0);
    }

    int Count(const std::string& text) const
    {
        int n = 0;
        for (auto& l : agent_->Lines())
            n += l.find(text) != std::string::npos;
        return n;
    }
    int Commands(int command) const
    {
        return Count("FAKE command <" + std::to_string(command) + ">");
    }
    bool WaitCount(const std::string& text, int n, std::chrono::milliseconds t = 5000ms) const
    {
        auto end = Clock::now() + t;
        while (Count(text) < n) {
            if (Clock::now() > end)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    bool WaitCommand(int command, int n) const
    {
        return WaitCount("FAKE command <" + std::to_string(command) + ">", n);
    }

    // The next state notification (PRICTL_SIP_STAT), or kNone.
    int Notified(std::chrono::milliseconds t = 2000ms, int* flag = nullptr)
    {
        auto m = arbiter_->Expect(PRICTL_MSG_KIND_SIP_STATE_NOTIFY, t);
        if (!m)
            return kNone;
        if (flag) {
            prictl_msgdata_sip_state_s s{};
            std::memcpy(&s, m->data, sizeof s);
            *flag = s.sip_flag;
        }
        return m->msg_type - 1;
    }
    // The next command answer (PRICTL_STATUS_OK/_NG), or kNone.
    // The answer's status; `command` gets the command it names.
    int Answered(std::chrono::milliseconds t = 2000ms, int* command = nullptr)
    {
        auto m = arbiter_->Expect(PRICTL_MSG_KIND_SIP_CTL_RESP, t);
        if (m && command) {
            prictl_msgdata_sip_ctl_resp_s r{};
            std::memcpy(&r, m->data, sizeof r);
            *command = r.command;
        }
        return m ? m->msg_type - 1 : kNone;
    }

    // The state the machine was last set to, from its log.
    std::string LastState() const
    {
        std::string last;
        for (auto& l : agent_->Lines()) {
            auto p = l.find("<SetSipStatus> SIP_ST_ = ");
            if (p != std::string::npos)
                last = l.substr(p + 25);
        }
        return last;
    }

    // True once the machine's last state is `want` (the log is read a little behind the
    // queues), false after two seconds.
    bool StateIs(const std::string& want) const
    {
        auto end = Clock::now() + 2000ms;
        while (LastState() != want) {
            if (Clock::now() > end)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    // A copy of the agent's record, read from its segment.
    sip_shm_s Record() const
    {
        sip_shm_s r{};
        int fd = shm_open(SIP_SHM_NAME, O_RDONLY, 0);
        EXPECT_GE(fd, 0);
        if (fd < 0)
            return r;
        void* p = mmap(nullptr, sizeof r, PROT_READ, MAP_SHARED, fd, 0);
        close(fd);
        if (p != MAP_FAILED) {
            std::memcpy(&r, p, sizeof r);
            munmap(p, sizeof r);
        }
        return r;
    }

    bool AnyLineHas(const std::string& text) const { return Count(text) > 0; }

    std::unique_ptr<Inbox> arbiter_;
    std::unique_ptr<DeviceManagerSide> manager_;
    std::unique_ptr<Daemon> agent_;
    std::vector<prictl_msg_sip_reg_info_s> regInfo_;
    std::map<std::string, std::string> saved_;
    std::string savedConf_;
};

} // namespace siptest
